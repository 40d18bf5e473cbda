import { describe, expect, it } from 'vitest';
import { clockTime, intervalLabel } from './watch';
import { linkBadge } from '../app/linkBadge';
import { NewArrivals } from '../app/notices.svelte';

describe('a watch as the History view writes it', () => {
  it.each([
    [900, '15 min'],
    [3600, '1 h'],
    [14400, '4 h'],
    [86400, '24 h'],
    // Not offered, but a watch may have it (the tests' short one).
    [5, '5 s'],
    [120, '2 min'],
    [7200, '2 h'],
  ])('names an interval of %i s "%s"', (seconds, label) => {
    expect(intervalLabel(seconds)).toBe(label);
  });

  it('gives the time alone today, the day with it on another day, and nothing for an unreadable time', () => {
    const now = new Date(2026, 11, 16, 9, 30).getTime();
    const later = new Date(2026, 11, 16, 23, 59).getTime();
    const tomorrow = new Date(2026, 11, 17, 0, 1).getTime();
    const clock = (time: number) => new Date(time).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
    expect(clockTime(later, now)).toBe(clock(later));
    expect(clockTime(tomorrow, now)).not.toBe(clock(tomorrow));
    expect(clockTime(tomorrow, now).endsWith(` ${clock(tomorrow)}`)).toBe(true);
    expect(clockTime(new Date(later).toISOString(), now)).toBe(clock(later));
    expect(clockTime('not a time', now)).toBe('');
  });
});

describe('the History link badge', () => {
  const link = (count: number) => ({
    badge: { count: () => count, describe: (n: number) => (n === 1 ? '1 new post' : `${n} new posts`) },
  });
  it.each([
    [0, undefined],
    [1, { figure: '1', spoken: ', 1 new post' }],
    [3, { figure: '3', spoken: ', 3 new posts' }],
    [120, { figure: '99+', spoken: ', 120 new posts' }],
  ])('with %i unseen: %o', (count, badge) => {
    expect(linkBadge(link(count))).toEqual(badge);
  });
  it('is absent from a link that counts nothing', () => {
    expect(linkBadge({})).toBeUndefined();
  });
});

describe('which notice is new', () => {
  it('passes over the one there when the page first looks, then counts each later one once', () => {
    const arrivals = new NewArrivals();
    expect([5, 5, 6, 6, null, 1, 2].map((id) => arrivals.arrived(id))).toEqual([
      false, // from before the page
      false, // the same again (a resync)
      true,
      false,
      false, // a restarted core has none yet
      true, // and counts from 1 again
      true,
    ]);
  });
  it('counts the first notice when there was none at first', () => {
    const arrivals = new NewArrivals();
    expect([null, 1].map((id) => arrivals.arrived(id))).toEqual([false, true]);
  });
});
