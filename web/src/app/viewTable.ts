// The one table of views. The route table, the header links and the bottom bar are built from
// it, so a new view is one entry here.
import type { Component } from 'svelte';
import type { Route } from './router.svelte';
import { HistoryIcon, SearchIcon, SettingsIcon, UsersIcon } from '../design/icons';
import SearchPage from '../views/SearchPage.svelte';
import HistoryPage from '../views/HistoryPage.svelte';
import PeoplePage from '../views/PeoplePage.svelte';
import SettingsPage from '../views/SettingsPage.svelte';
import { stores } from './stores.svelte';
import type { LinkCount } from './linkBadge';
import { newPostsText } from '../views/watch';

export interface ViewEntry {
  /** The path that shows the view. */
  route: string;
  /** The route's name. */
  name: string;
  /** The text of its header link and bottom-bar cell. */
  label: string;
  /** Its bottom-bar icon. */
  icon: Component<{ size?: number; class?: string }>;
  view: Component;
  /** A count its header link and bottom-bar cell show while above 0. */
  badge?: LinkCount;
}

/** In navigation order: header links and bottom-bar cells follow it; the first opens at start. */
export const views: readonly ViewEntry[] = [
  { route: '/search', name: 'search', label: 'Search', icon: SearchIcon, view: SearchPage },
  {
    route: '/history',
    name: 'history',
    label: 'History',
    icon: HistoryIcon,
    view: HistoryPage,
    badge: { count: () => stores.HistoryStore?.unseenCount ?? 0, describe: newPostsText },
  },
  { route: '/people', name: 'people', label: 'People', icon: UsersIcon, view: PeoplePage },
  { route: '/settings', name: 'settings', label: 'Settings', icon: SettingsIcon, view: SettingsPage },
];

/** One path per view and "/" leading to the first; no catch-all. */
export const routeTable: readonly Route[] = [
  { path: '/', redirect: views[0]!.route },
  ...views.map(({ route, name }) => ({ path: route, name })),
];

/** The view a route name shows. */
export function viewNamed(name: string | undefined): ViewEntry | undefined {
  return views.find((entry) => entry.name === name);
}
