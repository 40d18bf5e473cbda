// Notices of watched groups: the web notification where the host shows none, and History
// opened at a group when a notice is clicked.
import { call, stores } from './stores.svelte';
import { router } from './navigation';
import { reportError } from './errors';
import { NewArrivals, groupToShow } from './notices.svelte';

/** Opens History at a group. */
function showGroup(groupId: string): void {
  groupToShow.groupId = groupId;
  groupToShow.request += 1;
  router.push('/history');
}

/** Shows the web notices and follows clicked notices; call while a component initialises. */
export function followWatchNotices(): void {
  const notices = new NewArrivals();
  const clicks = new NewArrivals();
  $effect(() => {
    const watch = stores.WatchStore;
    if (!watch) return;
    const notice = watch.notice;
    if (notices.arrived(notice?.id ?? null) && notice && !watch.systemNotices) showWebNotice(notice);
  });
  $effect(() => {
    const shown = stores.WatchStore?.shownGroup;
    if (shown === undefined) return;
    if (clicks.arrived(shown?.id ?? null) && shown) showGroup(shown.groupId);
  });
}

function showWebNotice(notice: { title: string; body: string; groupId: string }): void {
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  try {
    const shown = new Notification(notice.title, { body: notice.body, tag: notice.groupId });
    shown.onclick = () => {
      window.focus();
      shown.close();
      call('WatchStore', 'showGroup', notice.groupId).catch((error: unknown) => reportError(error, 'a notice'));
    };
  } catch (error) {
    // Some browsers allow notices only from a service worker.
    reportError(error, 'a notice');
  }
}
