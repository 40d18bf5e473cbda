// The page's end of the bridge: hello, calls and their results, snapshots and patches of the
// store mirrors, and the core's modal questions.
import { applyPatch, type Operation } from 'fast-json-patch';

export type Message = { type: string; [field: string]: unknown };
export type StoreState = Record<string, any>;

/** How messages travel: `start` is given the receiver and calls `ready` once sending works. */
export interface Transport {
  start(receive: (message: Message) => void, ready: () => void): void;
  send(text: string): void;
}

export interface Fingerprint {
  ua: string;
  lang: string;
  screenW: number;
  screenH: number;
  colorDepth: number;
  pixelDepth: number;
  timezone: string;
  hardwareConcurrency: number;
}

export interface BridgeOptions {
  /** Where snapshots and patches land; a $state object makes the views follow them. */
  mirrors: Record<string, StoreState>;
  fingerprint: () => Fingerprint;
  online: () => boolean;
  confirm: (text: string) => boolean | Promise<boolean>;
  /** Called after every snapshot has landed in the mirrors. */
  onSnapshot?: () => void;
  logError?: (text: string, detail?: unknown) => void;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

export class Bridge {
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private greeted = false;
  private resyncing = false;
  private queue: string[] = [];
  private transport: Transport | undefined;
  private readonly log: (text: string, detail?: unknown) => void;

  constructor(private readonly options: BridgeOptions) {
    this.log = options.logError ?? ((text, detail) => console.error(text, detail));
  }

  /** Connects and sends hello; the core answers with the snapshot. */
  start(transport: Transport): void {
    this.transport = transport;
    transport.start(
      (message) => this.receive(message),
      () => this.hello(),
    );
  }

  /** Runs an action of a store in the core; settles with its result. */
  call<T = unknown>(store: string, action: string, ...args: unknown[]): Promise<T> {
    const id = this.nextId++;
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (value: unknown) => void, reject });
      this.send({ type: 'call', id, store, action, args });
    });
  }

  receive(message: Message): void {
    switch (message.type) {
      case 'snapshot':
        this.applySnapshot(message.stores);
        break;
      case 'patch':
        this.applyStorePatch(message.store, message.ops);
        break;
      case 'result':
        this.settle(message);
        break;
      case 'ask':
        void this.answer(message);
        break;
      default:
        this.log('Bridge: dropped a message of unknown type', message.type);
    }
  }

  private hello(): void {
    if (this.greeted) {
      // A second hello starts a new interface in the core, which forgets the old calls.
      const stale = [...this.pending.values()];
      this.pending.clear();
      for (const call of stale) call.reject(new Error('The connection to the core was restarted'));
    }
    this.resyncing = false; // the core answers hello with a snapshot as well
    const hello = {
      type: 'hello',
      fingerprint: this.options.fingerprint(),
      online: this.options.online(),
    };
    const transport = this.transport!;
    transport.send(JSON.stringify(hello));
    this.greeted = true;
    const queued = this.queue;
    this.queue = [];
    for (const text of queued) transport.send(text);
  }

  private send(message: Message): void {
    const text = JSON.stringify(message);
    // Nothing may reach the core before hello.
    if (this.greeted) this.transport!.send(text);
    else this.queue.push(text);
  }

  private applySnapshot(stores: unknown): void {
    if (!isObject(stores)) {
      this.log('Bridge: dropped a snapshot without stores');
      return;
    }
    this.resyncing = false;
    const mirrors = this.options.mirrors;
    for (const name of Object.keys(mirrors)) if (!(name in stores)) delete mirrors[name];
    for (const [name, state] of Object.entries(stores)) mirrors[name] = state as StoreState;
    this.options.onSnapshot?.();
    // Observable by tests and hosts: the page has its state.
    if (typeof document !== 'undefined') document.documentElement.dataset.bridge = 'ready';
  }

  private applyStorePatch(store: unknown, ops: unknown): void {
    // The snapshot on its way replaces every mirror, so patches until then are moot.
    if (this.resyncing) return;
    const mirrors = this.options.mirrors;
    if (typeof store !== 'string' || !Array.isArray(ops) || !(store in mirrors)) {
      this.resync('Bridge: dropped a patch for an unknown store; asking for a fresh snapshot:', store);
      return;
    }
    try {
      // In place, so only the views that read a changed field update.
      const current = mirrors[store]!;
      const next = applyPatch(current, ops as Operation[], false, true).newDocument;
      if (next !== current) mirrors[store] = next;
    } catch (error) {
      this.resync(`Bridge: could not apply a patch to ${store}; asking for a fresh snapshot:`, error);
    }
  }

  /** The mirrors no longer match the core: it sends the whole state again, keeping its work. */
  private resync(text: string, detail: unknown): void {
    this.log(text, detail);
    this.resyncing = true;
    this.send({ type: 'resync' });
  }

  private settle(message: Message): void {
    const id = message.id;
    const call = typeof id === 'number' ? this.pending.get(id) : undefined;
    if (!call) return; // meant for a call this page no longer waits for
    this.pending.delete(id as number);
    if (message.ok === true) call.resolve(message.value);
    else call.reject(new Error(typeof message.error === 'string' ? message.error : 'Unknown error'));
  }

  private async answer(message: Message): Promise<void> {
    if (message.kind !== 'confirm' || typeof message.text !== 'string') {
      this.log('Bridge: dropped a question of unknown kind', message.kind);
      return;
    }
    let value = false;
    try {
      value = (await this.options.confirm(message.text)) === true;
    } catch (error) {
      this.log('Bridge: the question could not be shown:', error);
    }
    this.send({ type: 'answer', id: message.id, value });
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The values the core derives the device key from, read now. */
export function readFingerprint(): Fingerprint {
  return {
    ua: navigator.userAgent,
    lang: navigator.language,
    screenW: window.innerWidth,
    screenH: window.innerHeight,
    colorDepth: screen.colorDepth,
    pixelDepth: screen.pixelDepth,
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    hardwareConcurrency: navigator.hardwareConcurrency || 0,
  };
}

interface WebKitWindow {
  webkit?: { messageHandlers?: { tarnel?: { postMessage(text: string): void } } };
  __tarnelReceive?: (message: unknown) => void;
}

/** Desktop host: a script message handler out, `window.__tarnelReceive` in. */
export function desktopTransport(handler: { postMessage(text: string): void }): Transport {
  return {
    start(receive, ready) {
      (window as WebKitWindow).__tarnelReceive = (message) => {
        const parsed = typeof message === 'string' ? parseMessage(message) : message;
        if (isObject(parsed) && typeof parsed.type === 'string') receive(parsed as Message);
        else console.error('Bridge: dropped a message that is not a JSON object');
      };
      ready();
    },
    send(text) {
      handler.postMessage(text);
    },
  };
}

/**
 * Browser host: Server-Sent Events in, one POST per message out. Posts go one after another so
 * the core sees them in the order the page sent them.
 */
export function browserTransport(): Transport {
  let chain: Promise<void> = Promise.resolve();
  return {
    start(receive, ready) {
      const events = new EventSource('/events');
      // Also after a reconnect: the core starts the interface afresh and sends a new snapshot.
      events.addEventListener('open', ready);
      events.addEventListener('message', (event: MessageEvent<string>) => {
        const message = parseMessage(event.data);
        if (isObject(message) && typeof message.type === 'string') receive(message as Message);
        else console.error('Bridge: dropped a message that is not a JSON object');
      });
    },
    send(text) {
      chain = chain.then(async () => {
        try {
          const response = await fetch('/bridge', { method: 'POST', body: text });
          if (!response.ok) console.error('Bridge: the host refused a message:', response.status);
        } catch (error) {
          console.error('Bridge: could not reach the host:', error);
        }
      });
    },
  };
}

function parseMessage(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function detectTransport(): Transport {
  const handler = (window as WebKitWindow).webkit?.messageHandlers?.tarnel;
  return handler ? desktopTransport(handler) : browserTransport();
}
