// What the page shares about the notices of watched groups: which notice is new, the group
// History is asked to show, and the question whether the page may show notices.
import { stores } from './stores.svelte';
import { reportError } from './errors';

/**
 * Follows an id that grows with each event. The one there when the page first looks happened
 * before the page (a reload, another window): only later ones count.
 */
export class NewArrivals {
  private last: number | null | undefined;

  /** Whether `id` (null: none yet) is an event that came since the page first looked. */
  arrived(id: number | null): boolean {
    const first = this.last === undefined;
    const changed = id !== this.last;
    this.last = id;
    return !first && changed && id !== null;
  }
}

/** The group History should bring into view; `request` grows with each ask. */
export const groupToShow = $state<{ groupId: string | null; request: number }>({ groupId: null, request: 0 });

/**
 * Asks to show notices when the user starts a watch, where the page shows them and the user
 * has not answered yet. Call it from the click: browsers ask only then. It does not wait.
 */
export function askNoticePermission(): void {
  if (stores.WatchStore?.systemNotices !== false) return;
  if (typeof Notification === 'undefined' || Notification.permission !== 'default') return;
  Notification.requestPermission().catch((error: unknown) => reportError(error, 'the notice permission'));
}
