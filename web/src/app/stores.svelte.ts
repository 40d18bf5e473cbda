// Reactive mirrors of the core's stores, kept current by the bridge and typed by the contract.
// Views read them and change them only through `call`.
import { Bridge, detectTransport, readFingerprint, type StoreState } from './bridge';
import type { ActionName, ArgsOf, Mirrors, ResultOf, StoreName } from './contract';

/** `stores.AuthStore?.isLoggedIn`: undefined until the core's snapshot has arrived. */
export const stores: Mirrors = $state({});

/** Whether the core's first snapshot has arrived. */
export const connection = $state({ connected: false });

/** Asks the user a yes/no question; both the core's questions and the views' use it. */
export function confirmDialog(text: string): Promise<boolean> {
  return Promise.resolve(window.confirm(text));
}

const bridge = new Bridge({
  mirrors: stores as Record<string, StoreState>,
  fingerprint: readFingerprint,
  online: () => navigator.onLine,
  confirm: confirmDialog,
  onSnapshot: () => (connection.connected = true),
});

/** Runs `action` of `store` in the core: `call('AuthStore', 'login', handle, password)`. */
export function call<S extends StoreName, A extends ActionName<S>>(
  store: S,
  action: A,
  ...args: ArgsOf<S, A>
): Promise<ResultOf<S, A>> {
  return bridge.call<ResultOf<S, A>>(store, action, ...args);
}

/** Connects to the core and sends hello; the core then runs its start-up sequence. */
export function startBridge(): void {
  bridge.start(detectTransport());
}
