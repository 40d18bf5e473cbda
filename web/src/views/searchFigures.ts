// What the Search page and its post cards work out for themselves: counts, ages, rating
// badges, the reply draft's quotes, the links, and the rating progress with its estimate.

/** How old a post is: "now", "5m ago", "3h ago", "2d ago", or its date from a week on. */
export function postAge(indexedAt: string, now: number = Date.now()): string {
  const time = new Date(indexedAt).getTime();
  if (Number.isNaN(time)) return '';
  const difference = now - time;
  const minutes = Math.floor(difference / 60000);
  const hours = Math.floor(difference / 3600000);
  const days = Math.floor(difference / 86400000);
  if (minutes < 1) return 'now';
  if (minutes < 60) return `${minutes}m ago`;
  if (hours < 24) return `${hours}h ago`;
  if (days < 7) return `${days}d ago`;
  return new Date(time).toLocaleDateString();
}

export interface Rating {
  isSpam: boolean;
  relevance: number;
}

/** The rating badge's text and style. */
export function ratingBadge(score: Rating): { text: string; style: string } {
  if (score.isSpam) return { text: 'SPAM', style: 'badge badge-danger' };
  const band = score.relevance >= 80 ? 'success' : score.relevance >= 60 ? 'warning' : 'danger';
  return { text: `${score.relevance}% Relevant`, style: `badge badge-${band}` };
}

/** A drafted reply without one straight quote standing first and one standing last. */
export function stripQuotes(reply: string): string {
  let text = reply;
  if (text.startsWith('"') || text.startsWith("'")) text = text.slice(1);
  if (text.endsWith('"') || text.endsWith("'")) text = text.slice(0, -1);
  return text;
}

/** The letter of the avatar placeholder: the handle's first character in upper case. */
export function avatarLetter(handle: string): string {
  const first = [...handle][0];
  return first ? first.toUpperCase() : 'U';
}

/** The author's profile page on the Bluesky web app. */
export function profileUrl(appOrigin: string, handle: string): string {
  return `${trimOrigin(appOrigin)}/profile/${encodeURIComponent(handle)}`;
}

/** The post's page on the Bluesky web app: the author's DID and the record key of its URI. */
export function postUrl(appOrigin: string, did: string, uri: string): string {
  const recordKey = uri.slice(uri.lastIndexOf('/') + 1);
  return `${trimOrigin(appOrigin)}/profile/${did}/post/${encodeURIComponent(recordKey)}`;
}

function trimOrigin(origin: string): string {
  return origin.replace(/\/+$/, '');
}

export interface Progress {
  processed: number;
  total: number;
  percent: number;
}

/** The progress panel's figures for a number of ratings out of the posts. */
export function progressOf(processed: number, total: number): Progress {
  return { processed, total, percent: total > 0 ? Math.round((processed / total) * 100) : 0 };
}

/**
 * The time left for the rating loop, from the ratings made (n) of the posts (N) since the
 * rating began; empty when there is nothing to estimate.
 */
export function timeEstimate(
  scoring: boolean,
  rated: number,
  total: number,
  ratingStart: number | null,
  now: number = Date.now(),
): string {
  if (!scoring || total === 0 || ratingStart === null) return '';
  if (rated === 0) return 'Calculating...';
  const elapsed = now - ratingStart;
  const remaining = ((total - rated) * elapsed) / rated;
  const seconds = Math.ceil(remaining / 1000);
  return seconds < 60 ? `~${seconds}s remaining` : `~${Math.ceil(seconds / 60)}m remaining`;
}

export interface RatingLoop {
  processed: number;
  total: number;
  ratedBefore: number;
}

/**
 * The progress panel of the page being rated: its figures, and the time left from the pace of
 * the ratings its loop made (ratings from before, such as those of a resumed page, do not count).
 */
export function ratingPanel(
  loop: RatingLoop | null,
  scoring: boolean,
  ratingStart: number | null,
  now: number = Date.now(),
): { progress: Progress; estimate: string } {
  const processed = loop?.processed ?? 0;
  const total = loop?.total ?? 0;
  const before = loop?.ratedBefore ?? 0;
  return {
    progress: progressOf(processed, total),
    estimate: timeEstimate(scoring, processed - before, total - before, ratingStart, now),
  };
}
