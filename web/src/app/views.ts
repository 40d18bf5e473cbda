import type { Component } from 'svelte';
import SearchPage from '../views/SearchPage.svelte';
import HistoryPage from '../views/HistoryPage.svelte';
import PeoplePage from '../views/PeoplePage.svelte';
import SettingsPage from '../views/SettingsPage.svelte';

/** The view each named route shows. */
export const viewsByRoute: Record<string, Component> = {
  search: SearchPage,
  history: HistoryPage,
  people: PeoplePage,
  settings: SettingsPage,
};
