// The trend of a history group over its runs: points for a small chart and a one-line summary.
import { compactCount } from './figures';

/** The fields of a run that the trend reads. */
export interface TrendRun {
  date: string;
  totalPosts: number;
  relevantCount: number;
  spamCount: number;
  postsScoredForRelevance: number;
}

/** One run on the chart, in the drawing's own units (see `trendLayout`). */
export interface TrendPoint {
  time: number;
  posts: number;
  /** Shares of the rated posts; null when the run rated none (a gap in the share lines). */
  relevantPercent: number | null;
  spamPercent: number | null;
  x: number;
  postsY: number;
  relevantY: number | null;
  spamY: number | null;
  /** The point's tooltip: its date and figures. */
  title: string;
}

export interface TrendTick {
  y: number;
  label: string;
}

export interface Trend {
  points: TrendPoint[];
  /** `points` attributes of the polylines: one for the posts, each share line in pieces
   *  between the runs that rated nothing. */
  postsLine: string;
  relevantLines: string[];
  spamLines: string[];
  postsTicks: TrendTick[];
  shareTicks: TrendTick[];
  firstDay: string;
  lastDay: string;
  summary: string;
}

/** Two stacked panels, counts above and shares below, each titled; the days along the foot. */
export const trendLayout = {
  width: 320,
  height: 178,
  left: 36,
  right: 10,
  posts: { top: 18, bottom: 70 },
  shares: { top: 100, bottom: 150 },
  titleGap: 7,
  daysY: 172,
} as const;

export interface TrendOptions {
  locale?: string;
  timeZone?: string;
}

const count = (value: number) => (Number.isFinite(value) && value > 0 ? value : 0);

/** A whole per cent of a base, within 0 to 100; 0 when there is no base. */
export function sharePercent(part: number, base: number): number {
  if (!(count(base) > 0)) return 0;
  return Math.min(100, Math.round((count(part) / base) * 100));
}

// Shares are of the rated posts: a run that rated none has no share, rather than a false 0 %.
function shareOf(part: number, run: TrendRun): number | null {
  return count(run.postsScoredForRelevance) > 0 ? sharePercent(part, run.postsScoredForRelevance) : null;
}

const shareText = (percent: number | null) => (percent === null ? 'not rated' : `${percent}%`);

/** The smallest of 1, 2, 5 times a power of ten that reaches the value (at least 1). */
export function niceCeiling(value: number): number {
  if (!(value > 1)) return 1;
  const power = 10 ** Math.floor(Math.log10(value));
  for (const step of [1, 2, 5, 10]) {
    if (step * power >= value) return step * power;
  }
  return 10 * power;
}

function lineOf(points: TrendPoint[], y: (point: TrendPoint) => number): string {
  return points.map((point) => `${point.x},${y(point)}`).join(' ');
}

/** The runs with a value as lines, broken where a run has none. */
function linesOf(points: TrendPoint[], y: (point: TrendPoint) => number | null): string[] {
  const lines: string[][] = [[]];
  for (const point of points) {
    const value = y(point);
    if (value === null) lines.push([]);
    else lines.at(-1)!.push(`${point.x},${value}`);
  }
  return lines.filter((line) => line.length > 0).map((line) => line.join(' '));
}

/**
 * The trend of runs given in any order (the store keeps them newest first), drawn oldest to
 * newest. Runs with an unreadable date are left out; null when fewer than two remain.
 */
export function trendOf(runs: readonly TrendRun[], options: TrendOptions = {}): Trend | null {
  const dated = runs
    .map((run, index) => ({ run, index, time: Date.parse(run.date) }))
    .filter((entry) => Number.isFinite(entry.time));
  // Equal times: the later entry in the newest-first list is the older run.
  dated.sort((a, b) => a.time - b.time || b.index - a.index);
  const oldest = dated[0];
  const newest = dated.at(-1);
  if (dated.length < 2 || !oldest || !newest) return null;

  const { left, right, width, posts, shares } = trendLayout;
  const first = oldest.time;
  const span = newest.time - first;
  const plotWidth = width - left - right;
  // All at one instant: spread evenly rather than stacking them on one spot.
  const xOf = (time: number, position: number) =>
    left + (span > 0 ? (time - first) / span : position / (dated.length - 1)) * plotWidth;

  const postsMax = niceCeiling(Math.max(...dated.map(({ run }) => count(run.totalPosts))));
  const yIn = (panel: { top: number; bottom: number }, fraction: number) =>
    round(panel.bottom - fraction * (panel.bottom - panel.top));

  // Runs over more than one year carry the year in their dates.
  const withYear = yearOf(first, options) !== yearOf(newest.time, options);
  const day = dayFormat(options, withYear, false);
  const moment = dayFormat(options, withYear, true);
  const points = dated.map(({ run, time }, position): TrendPoint => {
    const found = count(run.totalPosts);
    const relevantPercent = shareOf(run.relevantCount, run);
    const spamPercent = shareOf(run.spamCount, run);
    const shareY = (percent: number | null) => (percent === null ? null : yIn(shares, percent / 100));
    return {
      time,
      posts: found,
      relevantPercent,
      spamPercent,
      x: round(xOf(time, position)),
      postsY: yIn(posts, found / postsMax),
      relevantY: shareY(relevantPercent),
      spamY: shareY(spamPercent),
      title:
        relevantPercent === null
          ? `${moment(time)}: ${found} posts found, not rated`
          : `${moment(time)}: ${found} posts found, relevant ${relevantPercent}%, spam ${spamPercent}%`,
    };
  });

  const [firstPoint] = points;
  const lastPoint = points.at(-1);
  if (!firstPoint || !lastPoint) return null;
  const firstDay = day(firstPoint.time);
  const lastDay = day(lastPoint.time);
  const when = firstDay === lastDay ? `on ${firstDay}` : `from ${firstDay} to ${lastDay}`;
  const change = (label: string, from: string, to: string) => `${label} ${from} → ${to}`;
  const summary =
    `${points.length} runs ${when}: ` +
    [
      change('posts found', String(firstPoint.posts), String(lastPoint.posts)),
      change('relevant', shareText(firstPoint.relevantPercent), shareText(lastPoint.relevantPercent)),
      change('spam', shareText(firstPoint.spamPercent), shareText(lastPoint.spamPercent)),
    ].join(', ');

  return {
    points,
    postsLine: lineOf(points, (point) => point.postsY),
    relevantLines: linesOf(points, (point) => point.relevantY),
    spamLines: linesOf(points, (point) => point.spamY),
    postsTicks: [
      { y: posts.bottom, label: '0' },
      { y: posts.top, label: compactCount(postsMax) },
    ],
    shareTicks: [0, 50, 100].map((percent) => ({ y: yIn(shares, percent / 100), label: `${percent}%` })),
    firstDay,
    lastDay,
    summary,
  };
}

function round(value: number): number {
  return Math.round(value * 10) / 10;
}

/** Day and short month ("12 Dec" in British English), and the year when asked. */
function dayFormat(options: TrendOptions, withYear: boolean, withTime: boolean): (time: number) => string {
  const format = new Intl.DateTimeFormat(options.locale, {
    day: 'numeric',
    month: 'short',
    timeZone: options.timeZone,
    ...(withYear ? { year: 'numeric' } : {}),
    ...(withTime ? { hour: '2-digit', minute: '2-digit' } : {}),
  });
  return (time) => format.format(time);
}

function yearOf(time: number, options: TrendOptions): string {
  return new Intl.DateTimeFormat('en', { year: 'numeric', timeZone: options.timeZone }).format(time);
}
