// Which records a windowed view asks the core for, and which it has: the core sends the part
// of a long list the page shows (`peopleWindow`, `historyWindow`), never the whole list.
import type { ListWindow } from '../app/contract';

/** Records are asked for in whole chunks, so that scrolling a little asks for nothing new. */
export const CHUNK = 24;
/** The most records one window holds (the core cuts a larger count to this). */
export const MAX_WINDOW = 200;

export interface WindowRange {
  offset: number;
  count: number;
}

/**
 * The range to ask for when the records `first` to `last` are on screen (or about to be): the
 * chunks that hold them and one chunk on either side.
 */
export function wantedRange(first: number, last: number): WindowRange {
  if (!(first >= 0) || !(last >= first)) return { offset: 0, count: 2 * CHUNK };
  const offset = Math.max(0, (Math.floor(first / CHUNK) - 1) * CHUNK);
  const end = (Math.floor(last / CHUNK) + 2) * CHUNK;
  return { offset, count: Math.min(MAX_WINDOW, end - offset) };
}

/** Whether the window the core sent answers a request for this filter (and sort). */
export function windowFits<T>(window: ListWindow<T> | undefined, filter: string, sort?: string): boolean {
  return window !== undefined && window.filter === filter && (sort === undefined || window.sort === sort);
}

/** The record at `index` of the filtered, ordered list; undefined while it has not arrived. */
export function recordAt<T>(window: ListWindow<T> | undefined, index: number): T | undefined {
  if (!window) return undefined;
  return window.items[index - window.offset];
}

/**
 * A view's requests for its window: the range follows the screen, and a request goes out only
 * when it differs from the last one (the same filter, order and range are not asked twice).
 */
export class WindowRequests {
  private range: WindowRange = wantedRange(-1, -1);
  private asked = '';

  constructor(private readonly send: (range: WindowRange) => void) {}

  /** Asks for `range` (by default the last one) under the view's current filter and order. */
  ask(filterAndOrder: readonly unknown[], range: WindowRange = this.range): void {
    this.range = range;
    const request = JSON.stringify([...filterAndOrder, range.offset, range.count]);
    if (request === this.asked) return;
    this.asked = request;
    this.send(range);
  }
}
