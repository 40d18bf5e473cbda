import { describe, expect, it } from 'vitest';
import { compactCount, matchCount, oneDecimal, progressPercent } from './figures';

describe('compactCount', () => {
  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0K'],
    [15300, '15.3K'],
    [999_949, '999.9K'],
    [1_000_000, '1.0M'],
    [2_500_000, '2.5M'],
  ])('%d shows as %s', (value, shown) => {
    expect(compactCount(value)).toBe(shown);
  });
});

describe('oneDecimal and progressPercent', () => {
  it('writes exactly one decimal', () => {
    expect([0, 1.3, 2, 0.1].map(oneDecimal)).toEqual(['0.0', '1.3', '2.0', '0.1']);
  });
  it.each([
    [0, 0, 0],
    [3, 0, 0],
    [1, 3, 33],
    [2, 3, 67],
    [7, 5, 140],
  ])('%d of %d is %d per cent', (done, total, percent) => {
    expect(progressPercent(done, total)).toBe(percent);
  });
});

describe('matchCount', () => {
  it.each([
    [0, '0 people match'],
    [1, '1 person matches'],
    [12345, '12,345 people match'],
  ])('%d', (count, text) => {
    expect(matchCount(count, 'person', 'people')).toBe(text);
  });
});
