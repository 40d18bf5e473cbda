// What the History view writes about a watched group: its interval, when it checks next, and
// how many new posts it found.

/** The intervals offered for a watch, in seconds. */
export const watchIntervals: readonly { seconds: number; label: string }[] = [
  { seconds: 900, label: '15 min' },
  { seconds: 3600, label: '1 h' },
  { seconds: 14400, label: '4 h' },
  { seconds: 86400, label: '24 h' },
];

/** The interval a new watch starts with. */
export const defaultInterval = 3600;

/** An interval as the choice shows it: an offered one by its label, another in s, min or h. */
export function intervalLabel(seconds: number): string {
  const offered = watchIntervals.find((interval) => interval.seconds === seconds);
  if (offered) return offered.label;
  if (seconds % 3600 === 0) return `${seconds / 3600} h`;
  if (seconds % 60 === 0) return `${seconds / 60} min`;
  return `${seconds} s`;
}

/**
 * A time of the watch as "14:05" (or "2:05 PM") in the user's locale, with the day before it ("17 Dec 14:05")
 * when it is not today; "" for an unreadable time.
 */
export function clockTime(time: number | string, now: number = Date.now()): string {
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return '';
  const clock = date.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  if (date.toDateString() === new Date(now).toDateString()) return clock;
  return `${date.toLocaleDateString(undefined, { day: 'numeric', month: 'short' })} ${clock}`;
}

/** "1 new post", "3 new posts". */
export function newPostsText(count: number): string {
  return count === 1 ? '1 new post' : `${count} new posts`;
}
