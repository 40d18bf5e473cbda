import { describe, expect, it } from 'vitest';
import {
  avatarLetter,
  postAge,
  postUrl,
  profileUrl,
  progressOf,
  ratingBadge,
  ratingPanel,
  stripQuotes,
  timeEstimate,
} from './searchFigures';
import { compactCount } from './figures';

describe('post card figures', () => {
  it('writes counts compactly', () => {
    const cases: [number, string][] = [
      [0, '0'],
      [999, '999'],
      [1000, '1.0K'],
      [1500, '1.5K'],
      [999999, '1000.0K'],
      [1000000, '1.0M'],
      [2000000, '2.0M'],
    ];
    for (const [count, text] of cases) expect(compactCount(count)).toBe(text);
  });

  it('tells the age of a post', () => {
    const now = Date.parse('2026-12-15T12:00:00.000Z');
    const ago = (ms: number) => new Date(now - ms).toISOString();
    const cases: [string, string][] = [
      [ago(59_000), 'now'],
      [ago(-3_600_000), 'now'],
      [ago(60_000), '1m ago'],
      [ago(59 * 60_000), '59m ago'],
      [ago(90 * 60_000), '1h ago'],
      [ago(23 * 3_600_000 + 59 * 60_000), '23h ago'],
      [ago(6 * 86_400_000), '6d ago'],
      [ago(8 * 86_400_000), new Date(now - 8 * 86_400_000).toLocaleDateString()],
      ['not a date', ''],
    ];
    for (const [indexedAt, text] of cases) expect(postAge(indexedAt, now)).toBe(text);
  });

  it('picks the rating badge by band', () => {
    const cases: [boolean, number, string, string][] = [
      [false, 80, '80% Relevant', 'badge badge-success'],
      [false, 79, '79% Relevant', 'badge badge-warning'],
      [false, 60, '60% Relevant', 'badge badge-warning'],
      [false, 59, '59% Relevant', 'badge badge-danger'],
      [true, 12, 'SPAM', 'badge badge-danger'],
    ];
    for (const [isSpam, relevance, text, style] of cases)
      expect(ratingBadge({ isSpam, relevance })).toEqual({ text, style });
  });

  it('strips one quote at each end of a drafted reply', () => {
    const cases: [string, string][] = [
      ['"Great point!"', 'Great point!'],
      ["'Great point!'", 'Great point!'],
      ['""double""', '"double"'],
      ['He said "yes" to it', 'He said "yes" to it'],
      ['"open only', 'open only'],
      ['"', ''],
      ['', ''],
      ['“curly”', '“curly”'],
    ];
    for (const [reply, text] of cases) expect(stripQuotes(reply)).toBe(text);
  });

  it('shows the first letter of the handle, or U', () => {
    expect(avatarLetter('alice.test')).toBe('A');
    expect(avatarLetter('élodie.example')).toBe('É');
    expect(avatarLetter('')).toBe('U');
  });

  it('links to the profile and the post on the web app', () => {
    expect(profileUrl('https://bsky.app', 'alice.test')).toBe('https://bsky.app/profile/alice.test');
    expect(postUrl('https://bsky.app/', 'did:plc:abc', 'at://did:plc:abc/app.bsky.feed.post/3kxyz')).toBe(
      'https://bsky.app/profile/did:plc:abc/post/3kxyz',
    );
  });
});

describe('rating progress', () => {
  it('rounds the percentage', () => {
    expect(progressOf(1, 3)).toEqual({ processed: 1, total: 3, percent: 33 });
    expect(progressOf(2, 3).percent).toBe(67);
    expect(progressOf(0, 0).percent).toBe(0);
  });

  it('estimates the time left from the pace so far', () => {
    const start = 1_000_000;
    const cases: [boolean, number, number, number | null, number, string][] = [
      [false, 5, 10, start, 5000, ''],
      [true, 5, 0, start, 5000, ''],
      [true, 5, 10, null, 5000, ''],
      [true, 0, 10, start, 5000, 'Calculating...'],
      [true, 5, 10, start, 5000, '~5s remaining'],
      [true, 3, 10, start, 1000, '~3s remaining'], // 2333 ms rounds up
      [true, 1, 100, start, 600, '~1m remaining'], // 59.4 s rounds up to 60 s
      [true, 1, 100, start, 2000, '~4m remaining'], // 198 s
    ];
    for (const [scoring, rated, total, ratingStart, elapsed, text] of cases)
      expect(timeEstimate(scoring, rated, total, ratingStart, start + elapsed)).toBe(text);
  });

  it('counts and estimates the page being rated, not every post shown', () => {
    const start = 1_000_000;
    type Loop = { processed: number; total: number; ratedBefore: number } | null;
    const cases: [string, Loop, number, string, string][] = [
      ['no loop', null, 0, '0 / 0', ''],
      // "Load more": ten posts rated before, a new page of ten, none of it rated yet.
      ['a new page', { processed: 0, total: 10, ratedBefore: 0 }, 0, '0 / 10', 'Calculating...'],
      ['a new page under way', { processed: 4, total: 10, ratedBefore: 0 }, 4000, '4 / 10', '~6s remaining'],
      // "Resume": three of twelve rated before the stop.
      ['a resumed page', { processed: 3, total: 12, ratedBefore: 3 }, 0, '3 / 12', 'Calculating...'],
      ['a resumed page under way', { processed: 5, total: 12, ratedBefore: 3 }, 2000, '5 / 12', '~7s remaining'],
    ];
    for (const [name, loop, elapsed, figures, estimate] of cases) {
      const panel = ratingPanel(loop, true, start, start + elapsed);
      expect(`${panel.progress.processed} / ${panel.progress.total}`, name).toBe(figures);
      expect(panel.estimate, name).toBe(estimate);
    }
  });
});
