import type { ExportFile, ExportPart } from '../app/contract';

/** A file to save: its name and media type, its text as the parts the core sent. */
export interface SavedFile extends Omit<ExportFile, 'text'> {
  parts: string[];
}

/** Fetches an export to its last part: the core sends a large file in bounded parts. */
export async function collectExport(first: ExportPart, read: (id: string) => Promise<ExportPart>): Promise<SavedFile> {
  const parts = [first.text];
  for (let part = first; !part.last; ) {
    part = await read(first.id);
    parts.push(part.text);
  }
  return { fileName: first.fileName, mediaType: first.mediaType, parts };
}

// Saves a file the core built. A link with `download` is a plain download in a browser; the
// desktop host turns it into its native save dialog, which reads the data only once the user
// has chosen a place: so each file's URL lives until the next save.
let previousUrl: string | undefined;

export function saveFile(file: SavedFile): void {
  if (previousUrl) URL.revokeObjectURL(previousUrl);
  const url = URL.createObjectURL(new Blob(file.parts, { type: file.mediaType }));
  previousUrl = url;
  const link = document.createElement('a');
  link.href = url;
  link.download = file.fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
}
