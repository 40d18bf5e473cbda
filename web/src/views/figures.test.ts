import { describe, expect, it } from 'vitest';
import { compactCount, oneDecimal, progressPercent, sortGroups, type HistorySortKey } from './figures';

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

describe('sortGroups', () => {
  const groups = [
    { id: 'a', lastUpdated: '2026-01-01T10:00:00.000Z' },
    { id: 'b', lastUpdated: '2026-01-03T10:00:00.000Z' },
    { id: 'c', lastUpdated: '2026-01-02T10:00:00.000Z' },
    { id: 'd', lastUpdated: '2026-01-02T10:00:00.000Z' },
  ];
  const stats = {
    a: { totalPosts: 10, avgRelevance: 50 },
    b: { totalPosts: 5, avgRelevance: 80 },
    c: { totalPosts: 10, avgRelevance: 80 },
    d: { totalPosts: 5, avgRelevance: 50 },
  };
  it.each<[HistorySortKey, string]>([
    ['recent', 'bcda'],
    ['updated', 'bcda'],
    ['posts', 'cabd'],
    ['relevance', 'bcda'],
  ])('by %s gives %s, ties newest first and otherwise in the given order', (key, order) => {
    expect(sortGroups(groups, stats, key).map((group) => group.id).join('')).toBe(order);
  });
  it('leaves the given list alone', () => {
    sortGroups(groups, stats, 'posts');
    expect(groups.map((group) => group.id).join('')).toBe('abcd');
  });
});
