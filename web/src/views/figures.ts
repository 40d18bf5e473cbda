// How the History and People views write their figures.

/** A count shortened for a card: 999, 1.0K, 15.3K, 2.5M. */
export function compactCount(value: number): string {
  if (!Number.isFinite(value)) return '0';
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(1)}K`;
  return String(value);
}

/** Always one decimal: 0.0, 1.3. */
export function oneDecimal(value: number): string {
  return (Number.isFinite(value) ? value : 0).toFixed(1);
}

/** A stored UTC time as the local date, a space and the local time; the text itself if unreadable. */
export function localDateTime(iso: string): string {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return iso;
  return `${date.toLocaleDateString()} ${date.toLocaleTimeString()}`;
}

/** Width of a progress bar in whole per cent; 0 while there is no total. */
export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.round((done / total) * 100);
}

/** Milliseconds since 1970 of a stored time; unreadable times sort last. */
export function timeOf(iso: string | undefined): number {
  const time = iso === undefined ? NaN : Date.parse(iso);
  return Number.isNaN(time) ? -Infinity : time;
}

export type HistorySortKey = 'recent' | 'posts' | 'relevance' | 'updated';

/**
 * A sorted copy of the groups for the History view: newest update first, or by a figure of
 * the group with ties newest first. Equal keys keep the store's order.
 */
export function sortGroups<G extends { id: string; lastUpdated: string }>(
  groups: readonly G[],
  stats: Readonly<Record<string, { totalPosts: number; avgRelevance: number } | undefined>>,
  key: HistorySortKey,
): G[] {
  const byTime = (a: G, b: G) => timeOf(b.lastUpdated) - timeOf(a.lastUpdated) || 0;
  const figure = (group: G) => {
    const figures = stats[group.id];
    if (key === 'posts') return figures?.totalPosts ?? 0;
    if (key === 'relevance') return figures?.avgRelevance ?? 0;
    return 0;
  };
  return [...groups].sort((a, b) => figure(b) - figure(a) || byTime(a, b));
}
