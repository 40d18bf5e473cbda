import { describe, expect, it } from 'vitest';
import { progressAnnouncement } from './keyboard';

describe('progressAnnouncement', () => {
  it.each([
    [0, 10, ''],
    [1, 10, 'Scoring started'],
    [2, 10, 'Scoring started'],
    [3, 10, 'Scoring 25% done'],
    [4, 10, 'Scoring 25% done'],
    [5, 10, 'Scoring 50% done'],
    [9, 10, 'Scoring 75% done'],
    [10, 10, 'Scoring complete'],
    [12, 10, 'Scoring complete'],
    [1, 0, ''],
    [Number.NaN, 10, ''],
  ])('%d of %d: "%s"', (done, total, text) => {
    expect(progressAnnouncement('Scoring', done, total)).toBe(text);
  });

  it('changes at most five times over a run of 100 ratings', () => {
    const texts = new Set(Array.from({ length: 101 }, (_, done) => progressAnnouncement('Scoring', done, 100)));
    expect(texts.size).toBe(6); // '' and five steps
  });
});
