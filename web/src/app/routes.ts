import type { Route } from './router.svelte';

/** Five paths, no catch-all: "/" leads to the Search view. */
export const routeTable: readonly Route[] = [
  { path: '/', redirect: '/search' },
  { path: '/search', name: 'search' },
  { path: '/history', name: 'history' },
  { path: '/people', name: 'people' },
  { path: '/settings', name: 'settings' },
];
