import { describe, expect, it } from 'vitest';
import { CHUNK, MAX_WINDOW, WindowRequests, recordAt, wantedRange, windowFits, type WindowRange } from './listWindow';

describe('wantedRange', () => {
  it.each([
    // first, last on screen -> offset, count asked
    [-1, -1, 0, 2 * CHUNK], // before the list is laid out
    [0, 5, 0, 2 * CHUNK],
    [CHUNK - 1, CHUNK + 1, 0, 3 * CHUNK],
    [5 * CHUNK + 3, 5 * CHUNK + 9, 4 * CHUNK, 3 * CHUNK], // a chunk on either side
    [0, 10 * CHUNK, 0, MAX_WINDOW], // never more than the core sends
  ])('records %i to %i on screen ask for %i +%i', (first, last, offset, count) => {
    expect(wantedRange(first, last)).toEqual({ offset, count });
  });

  it('asks for the same range while scrolling inside a chunk', () => {
    expect(wantedRange(50, 60)).toEqual(wantedRange(49, 71));
  });
});

describe('the window the core sent', () => {
  const window = { filter: 'ann', sort: 'posts', offset: 48, total: 100, items: ['a', 'b'] };

  it('gives records by their index in the whole list, none outside it', () => {
    expect(recordAt(window, 48)).toBe('a');
    expect(recordAt(window, 49)).toBe('b');
    expect(recordAt(window, 47)).toBeUndefined();
    expect(recordAt(window, 50)).toBeUndefined();
    expect(recordAt(undefined, 0)).toBeUndefined();
  });

  it('answers only the request for its filter and sort', () => {
    expect(windowFits(window, 'ann', 'posts')).toBe(true);
    expect(windowFits(window, 'ann')).toBe(true);
    expect(windowFits(window, 'an', 'posts')).toBe(false);
    expect(windowFits(window, 'ann', 'recent')).toBe(false);
    expect(windowFits(undefined, '')).toBe(false);
  });
});

describe('WindowRequests', () => {
  it('asks once per filter and range, and keeps the range when only the filter changes', () => {
    const sent: WindowRange[] = [];
    const requests = new WindowRequests((range) => sent.push(range));
    requests.ask(['']);
    requests.ask(['']);
    requests.ask([''], wantedRange(100, 110));
    requests.ask([''], wantedRange(100, 111)); // the same chunks
    requests.ask(['ann']);
    expect(sent).toEqual([wantedRange(-1, -1), wantedRange(100, 110), wantedRange(100, 110)]);
  });
});
