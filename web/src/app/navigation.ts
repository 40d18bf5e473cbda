// The route table, the one router of the page, and the four navigation links.
import type { Component } from 'svelte';
import { Router } from './router.svelte';
import { routeTable } from './routes';
import { HistoryIcon, SearchIcon, SettingsIcon, UsersIcon } from '../design/icons';

export const router = new Router(routeTable);

export interface NavLink {
  label: string;
  path: string;
  icon: Component<{ size?: number; class?: string }>;
}

export const navLinks: readonly NavLink[] = [
  { label: 'Search', path: '/search', icon: SearchIcon },
  { label: 'History', path: '/history', icon: HistoryIcon },
  { label: 'People', path: '/people', icon: UsersIcon },
  { label: 'Settings', path: '/settings', icon: SettingsIcon },
];

/** Click handler for in-app links: the page's address never changes. */
export function navigate(event: MouseEvent, path: string): void {
  event.preventDefault();
  router.push(path);
}
