import type { ExportFile } from '../app/contract';

// Saves a file the core built. A link with `download` is a plain download in a browser; the
// desktop host turns it into its native save dialog, which reads the data only once the user
// has chosen a place: so each file's URL lives until the next save.
let previousUrl: string | undefined;

export function saveFile(file: ExportFile): void {
  if (previousUrl) URL.revokeObjectURL(previousUrl);
  const url = URL.createObjectURL(new Blob([file.text], { type: file.mediaType }));
  previousUrl = url;
  const link = document.createElement('a');
  link.href = url;
  link.download = file.fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
}
