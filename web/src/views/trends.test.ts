import { describe, expect, it } from 'vitest';
import { niceCeiling, sharePercent, trendLayout, trendOf, type TrendRun } from './trends';

const british = { locale: 'en-GB', timeZone: 'UTC' };

function run(date: string, totalPosts: number, relevantCount = 0, spamCount = 0, scored = totalPosts): TrendRun {
  return { date, totalPosts, relevantCount, spamCount, postsScoredForRelevance: scored };
}

describe('trendOf summary', () => {
  it.each<[string, TrendRun[], string]>([
    [
      'two runs, stored newest first',
      [run('2026-12-15T09:00:00.000Z', 35, 11, 1, 20), run('2026-12-12T09:00:00.000Z', 20, 8, 2, 20)],
      '2 runs from 12 Dec to 15 Dec: posts found 20 → 35, relevant 40% → 55%, spam 10% → 5%',
    ],
    [
      'runs on the same day',
      [run('2026-12-12T18:30:00.000Z', 10, 5), run('2026-12-12T08:00:00.000Z', 4, 1)],
      '2 runs on 12 Dec: posts found 4 → 10, relevant 25% → 50%, spam 0% → 0%',
    ],
    [
      'runs that found nothing',
      [run('2026-12-13T00:00:00.000Z', 0), run('2026-12-12T00:00:00.000Z', 0)],
      '2 runs from 12 Dec to 13 Dec: posts found 0 → 0, relevant not rated → not rated, spam not rated → not rated',
    ],
    [
      'unsorted input',
      [run('2026-12-14T00:00:00.000Z', 14), run('2026-12-16T00:00:00.000Z', 16), run('2026-12-10T00:00:00.000Z', 10)],
      '3 runs from 10 Dec to 16 Dec: posts found 10 → 16, relevant 0% → 0%, spam 0% → 0%',
    ],
    [
      'a run with an unreadable date is left out',
      [run('2026-12-14T00:00:00.000Z', 14), run('yesterday', 99), run('', 98), run('2026-12-10T00:00:00.000Z', 10)],
      '2 runs from 10 Dec to 14 Dec: posts found 10 → 14, relevant 0% → 0%, spam 0% → 0%',
    ],
    [
      'a run that rated nothing has no share, not 0%',
      [run('2026-12-13T00:00:00.000Z', 8, 0, 2, 0), run('2026-12-12T00:00:00.000Z', 8, 2, 0, 4)],
      '2 runs from 12 Dec to 13 Dec: posts found 8 → 8, relevant 50% → not rated, spam 0% → not rated',
    ],
    [
      'counts beyond their base stay at 100%, negative and broken counts count as 0',
      [run('2026-12-13T00:00:00.000Z', 5, 9, -3, 5), run('2026-12-12T00:00:00.000Z', Number.NaN, 1, 1, Infinity)],
      '2 runs from 12 Dec to 13 Dec: posts found 0 → 5, relevant not rated → 100%, spam not rated → 0%',
    ],
    [
      'a broken rated count rates nothing',
      [run('2026-12-13T00:00:00.000Z', 5, 1, 0, 5), run('2026-12-12T00:00:00.000Z', 4, 1, 1, Number.NaN)],
      '2 runs from 12 Dec to 13 Dec: posts found 4 → 5, relevant not rated → 20%, spam not rated → 0%',
    ],
    [
      'runs across a new year carry the year',
      [run('2027-01-02T00:00:00.000Z', 3), run('2026-12-30T00:00:00.000Z', 2)],
      '2 runs from 30 Dec 2026 to 2 Jan 2027: posts found 2 → 3, relevant 0% → 0%, spam 0% → 0%',
    ],
  ])('%s', (_name, runs, summary) => {
    expect(trendOf(runs, british)?.summary).toBe(summary);
  });

  it.each<[string, TrendRun[]]>([
    ['no runs', []],
    ['one run', [run('2026-12-12T00:00:00.000Z', 3)]],
    ['one readable run of two', [run('2026-12-12T00:00:00.000Z', 3), run('not a date', 4)]],
  ])('gives no trend for %s', (_name, runs) => {
    expect(trendOf(runs, british)).toBeNull();
  });
});

describe('trendOf points', () => {
  const { left, right, width, posts, shares } = trendLayout;

  it('spans the plot from the oldest run to the newest, placed by time', () => {
    const trend = trendOf(
      [run('2026-12-20T00:00:00.000Z', 50, 50), run('2026-12-15T00:00:00.000Z', 0), run('2026-12-10T00:00:00.000Z', 25, 5, 5)],
      british,
    );
    const points = trend?.points ?? [];
    expect(points.map((point) => point.x)).toEqual([left, (left + width - right) / 2, width - right]);
    expect(points.map((point) => point.postsY)).toEqual([(posts.top + posts.bottom) / 2, posts.bottom, posts.top]);
    const tenth = (value: number) => Math.round(value * 10) / 10;
    // The run that found nothing rated nothing: no share.
    expect(points.map((point) => point.relevantY)).toEqual([tenth(shares.bottom - 0.2 * (shares.bottom - shares.top)), null, shares.top]);
    expect(trend?.postsLine).toBe(points.map((point) => `${point.x},${point.postsY}`).join(' '));
    expect(trend?.postsTicks.map((tick) => tick.label)).toEqual(['0', '50']);
    expect(trend?.shareTicks).toEqual([
      { y: shares.bottom, label: '0%' },
      { y: (shares.top + shares.bottom) / 2, label: '50%' },
      { y: shares.top, label: '100%' },
    ]);
    expect(points[0]?.title).toBe('10 Dec, 00:00: 25 posts found, relevant 20%, spam 20%');
  });

  it('spreads runs of one instant evenly, the older (later stored) first', () => {
    const same = '2026-12-12T12:00:00.000Z';
    const points = trendOf([run(same, 3), run(same, 2), run(same, 1)], british)?.points ?? [];
    expect(points.map((point) => point.posts)).toEqual([1, 2, 3]);
    expect(points.map((point) => point.x)).toEqual([left, (left + width - right) / 2, width - right]);
  });

  it('breaks the share lines at a run that rated nothing, and draws no share for it', () => {
    const trend = trendOf(
      [
        run('2026-12-14T00:00:00.000Z', 4, 2, 0),
        run('2026-12-13T00:00:00.000Z', 4, 1, 1),
        run('2026-12-12T00:00:00.000Z', 6, 0, 0, 0),
        run('2026-12-11T00:00:00.000Z', 2, 1, 1),
      ],
      british,
    );
    const points = trend?.points ?? [];
    expect(points.map((point) => point.relevantPercent)).toEqual([50, null, 25, 50]);
    expect(points[1]).toMatchObject({ relevantY: null, spamY: null, title: '12 Dec, 00:00: 6 posts found, not rated' });
    const at = (index: number, y: 'relevantY' | 'spamY') => `${points[index]!.x},${points[index]![y]}`;
    expect(trend?.relevantLines).toEqual([at(0, 'relevantY'), `${at(2, 'relevantY')} ${at(3, 'relevantY')}`]);
    expect(trend?.spamLines).toEqual([at(0, 'spamY'), `${at(2, 'spamY')} ${at(3, 'spamY')}`]);
    expect(trend?.postsLine.split(' ')).toHaveLength(4); // the posts found have no gap
  });

  it('keeps every coordinate finite when no run found anything', () => {
    const trend = trendOf([run('2026-12-12T00:00:00.000Z', 0), run('2026-12-12T00:00:00.000Z', 0)], british);
    const numbers = trend?.points.flatMap((point) => [point.x, point.postsY]) ?? [];
    expect(numbers).toHaveLength(4);
    expect(numbers.every(Number.isFinite)).toBe(true);
    expect(trend?.relevantLines).toEqual([]);
    expect(trend?.points.map((point) => point.postsY)).toEqual([posts.bottom, posts.bottom]);
    expect(trend?.postsTicks.map((tick) => tick.label)).toEqual(['0', '1']);
  });
});

describe('scales', () => {
  it.each([
    [0, 1],
    [-4, 1],
    [Number.NaN, 1],
    [1, 1],
    [3, 5],
    [35, 50],
    [100, 100],
    [101, 200],
    [1500, 2000],
    [6000, 10000],
  ])('niceCeiling(%d) is %d', (value, ceiling) => {
    expect(niceCeiling(value)).toBe(ceiling);
  });

  it.each([
    [1, 3, 33],
    [2, 3, 67],
    [5, 0, 0],
    [0, 0, 0],
    [7, 5, 100],
    [Number.NaN, 4, 0],
  ])('sharePercent(%d, %d) is %d', (part, base, percent) => {
    expect(sharePercent(part, base)).toBe(percent);
  });
});
