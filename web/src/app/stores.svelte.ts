// Reactive mirrors of the core's stores (AuthStore, SearchStore, HistoryStore, PeopleStore,
// SettingsStore, OllamaService, ...), kept current by the bridge. Views read them and change
// them only through `call`.
import { Bridge, detectTransport, readFingerprint, type StoreState } from './bridge';

export const stores: Record<string, StoreState> = $state({});

/** Whether the core's first snapshot has arrived. */
export const connection = $state({ connected: false });

/** Asks the user a yes/no question; both the core's questions and the views' use it. */
export function confirmDialog(text: string): Promise<boolean> {
  return Promise.resolve(window.confirm(text));
}

const bridge = new Bridge({
  mirrors: stores,
  fingerprint: readFingerprint,
  online: () => navigator.onLine,
  confirm: confirmDialog,
  onSnapshot: () => (connection.connected = true),
});

/** Runs `action` of `store` in the core: `call('HistoryStore', 'deleteGroup', id)`. */
export function call<T = unknown>(store: string, action: string, ...args: unknown[]): Promise<T> {
  return bridge.call<T>(store, action, ...args);
}

/** Connects to the core and sends hello; the core then runs its start-up sequence. */
export function startBridge(): void {
  bridge.start(detectTransport());
}
