export const viewportContent =
  'width=device-width, initial-scale=1.0, viewport-fit=cover, user-scalable=yes';

/** Makes sure the document declares the viewport, reaching into the safe areas. */
export function ensureViewport(doc: Document): void {
  let meta = doc.head.querySelector<HTMLMetaElement>('meta[name="viewport"]');
  if (!meta) {
    meta = doc.createElement('meta');
    meta.name = 'viewport';
    doc.head.append(meta);
  }
  meta.content = viewportContent;
}
