import { describe, expect, it, vi } from 'vitest';
import { Router } from './router.svelte';
import { routeTable } from './viewTable';

// The route table comes from the view table; its components need a document, the routes do not.
vi.mock('../design/icons', () => ({ SearchIcon: {}, HistoryIcon: {}, UsersIcon: {}, SettingsIcon: {} }));
vi.mock('../views/SearchPage.svelte', () => ({ default: {} }));
vi.mock('../views/HistoryPage.svelte', () => ({ default: {} }));
vi.mock('../views/PeoplePage.svelte', () => ({ default: {} }));
vi.mock('../views/SettingsPage.svelte', () => ({ default: {} }));

function visit(...paths: string[]): Router {
  const router = new Router(routeTable);
  for (const path of paths) router.push(path);
  return router;
}

describe('in-memory navigation history', () => {
  it('starts with one entry: "/" redirects to the Search view', () => {
    const router = visit('/');
    expect(router.entries).toEqual(['/search']);
    expect(router.path).toBe('/search');
    expect(router.route?.name).toBe('search');
  });

  it.each([
    ['choosing the shown view adds nothing', ['/', '/search'], ['/search'], '/search'],
    ['"/" while Search is shown adds nothing', ['/', '/history', '/search', '/'], ['/search', '/history', '/search'], '/search'],
    ['opening views appends in order', ['/', '/history', '/people'], ['/search', '/history', '/people'], '/people'],
    ['repeating the current view after others adds nothing', ['/', '/people', '/people', '/people'], ['/search', '/people'], '/people'],
  ])('%s', (_name, paths, entries, current) => {
    const router = visit(...paths);
    expect(router.entries).toEqual(entries);
    expect(router.path).toBe(current);
  });

  it('goes back one step at a time and stays at the first entry', () => {
    const router = visit('/', '/history', '/people');
    router.back();
    expect(router.path).toBe('/history');
    router.back();
    expect(router.path).toBe('/search');
    router.back();
    expect(router.path).toBe('/search');
    expect(router.position).toBe(0);
    expect(router.entries).toHaveLength(3);
  });

  it('opening a view after going back drops the entries beyond the position', () => {
    const router = visit('/', '/history', '/people', '/settings');
    router.back();
    router.back();
    router.push('/settings');
    expect(router.entries).toEqual(['/search', '/history', '/settings']);
    expect(router.position).toBe(2);
  });

  it('choosing the shown view after going back keeps the later entries', () => {
    const router = visit('/', '/history', '/people');
    router.back();
    router.push('/history');
    expect(router.entries).toEqual(['/search', '/history', '/people']);
    expect(router.path).toBe('/history');
  });

  it('a path outside the table is entered but shows no view', () => {
    const router = visit('/', '/nowhere');
    expect(router.path).toBe('/nowhere');
    expect(router.route).toBeUndefined();
  });

  it('a redirect loop ends instead of hanging', () => {
    const router = new Router([
      { path: '/a', redirect: '/b' },
      { path: '/b', redirect: '/a' },
    ]);
    router.push('/a');
    expect(['/a', '/b']).toContain(router.path);
  });
});
