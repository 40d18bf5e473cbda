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

/** How many records a filter matched: "1 person matches", "12 groups match". */
export function matchCount(count: number, one: string, many: string): string {
  return count === 1 ? `1 ${one} matches` : `${count.toLocaleString('en-US')} ${many} match`;
}
