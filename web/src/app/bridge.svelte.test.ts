import { describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { Bridge, type Fingerprint, type Message, type StoreState, type Transport } from './bridge';

const fingerprint: Fingerprint = {
  ua: 'test-agent',
  lang: 'en-GB',
  screenW: 1400,
  screenH: 900,
  colorDepth: 24,
  pixelDepth: 24,
  timezone: 'Europe/Berlin',
  hardwareConcurrency: 8,
};

class FakeTransport implements Transport {
  sent: Message[] = [];
  receive: (message: Message) => void = () => {};
  ready: () => void = () => {};
  start(receive: (message: Message) => void, ready: () => void) {
    this.receive = receive;
    this.ready = ready;
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  ofType(type: string) {
    return this.sent.filter((message) => message.type === type);
  }
}

function setUp(confirm: (text: string) => boolean | Promise<boolean> = () => true) {
  const mirrors: Record<string, StoreState> = $state({});
  const log = vi.fn();
  const bridge = new Bridge({
    mirrors,
    fingerprint: () => fingerprint,
    online: () => false,
    confirm,
    logError: log,
  });
  const transport = new FakeTransport();
  bridge.start(transport);
  return { bridge, transport, mirrors, log };
}

function connected(confirm?: (text: string) => boolean | Promise<boolean>) {
  const setup = setUp(confirm);
  setup.transport.ready();
  return setup;
}

describe('hello and calls', () => {
  it('sends hello with the fingerprint in order once the transport is ready, then queued calls', () => {
    const { bridge, transport } = setUp();
    void bridge.call('HistoryStore', 'deleteGroup', 'g1');
    expect(transport.sent).toEqual([]);
    transport.ready();
    expect(transport.sent[0]).toEqual({ type: 'hello', fingerprint, online: false });
    expect(Object.keys(transport.sent[0]!.fingerprint as object)).toEqual([
      'ua', 'lang', 'screenW', 'screenH', 'colorDepth', 'pixelDepth', 'timezone', 'hardwareConcurrency',
    ]);
    expect(transport.sent[1]).toEqual({
      type: 'call', id: 1, store: 'HistoryStore', action: 'deleteGroup', args: ['g1'],
    });
  });

  it('settles each call by its own result, whatever the order', async () => {
    const { bridge, transport } = connected();
    const first = bridge.call('SearchStore', 'set', 'query', 'cats');
    const second = bridge.call('OllamaService', 'testConnection');
    const [a, b] = transport.ofType('call');
    transport.receive({ type: 'result', id: b!.id, ok: true, value: { connected: true } });
    transport.receive({ type: 'result', id: a!.id, ok: false, error: 'Search failed: offline' });
    await expect(second).resolves.toEqual({ connected: true });
    await expect(first).rejects.toThrow(new Error('Search failed: offline'));
  });

  it('drops results for unknown ids and repeated results without disturbing pending calls', async () => {
    const { bridge, transport, log } = connected();
    const call = bridge.call('PeopleStore', 'loadPeople');
    const id = transport.ofType('call')[0]!.id;
    transport.receive({ type: 'result', id: 999, ok: true, value: 'stray' });
    transport.receive({ type: 'result', id: String(id), ok: true, value: 'wrong kind of id' });
    transport.receive({ type: 'result', id, ok: true, value: 'mine' });
    transport.receive({ type: 'result', id, ok: false, error: 'late duplicate' });
    await expect(call).resolves.toBe('mine');
    expect(log).not.toHaveBeenCalled();
  });

  it('rejects calls left pending when the connection says hello again', async () => {
    const { bridge, transport } = connected();
    const call = bridge.call('AuthStore', 'login', 'me', 'pw');
    transport.ready();
    await expect(call).rejects.toThrow('The connection to the core was restarted');
    expect(transport.ofType('hello')).toHaveLength(2);
  });
});

describe('snapshot and patch', () => {
  const snapshot = {
    type: 'snapshot',
    stores: {
      HistoryStore: { groups: [{ id: 'a', runs: [1] }, { id: 'b', runs: [2] }], groupCount: 2 },
      SettingsStore: { theme: 'light' },
    },
  };

  it('fills the mirrors and patches them in place, keeping untouched objects', () => {
    const { transport, mirrors } = connected();
    transport.receive(structuredClone(snapshot));
    const history = mirrors.HistoryStore!;
    const second = history.groups[1];
    transport.receive({
      type: 'patch',
      store: 'HistoryStore',
      ops: [
        { op: 'add', path: '/groups/0', value: { id: 'new', runs: [] } },
        { op: 'replace', path: '/groupCount', value: 3 },
        { op: 'add', path: '/groups/1/runs/-', value: 5 },
      ],
    });
    expect($state.snapshot(mirrors.HistoryStore)).toEqual({
      groups: [{ id: 'new', runs: [] }, { id: 'a', runs: [1, 5] }, { id: 'b', runs: [2] }],
      groupCount: 3,
    });
    expect(mirrors.HistoryStore).toBe(history);
    expect(mirrors.HistoryStore!.groups[2]).toBe(second);
  });

  it('updates what reads a patched field', () => {
    const { transport, mirrors } = connected();
    transport.receive(structuredClone(snapshot));
    const seen: string[] = [];
    const stop = $effect.root(() => {
      $effect(() => {
        seen.push(mirrors.SettingsStore?.theme);
      });
    });
    flushSync();
    transport.receive({ type: 'patch', store: 'SettingsStore', ops: [{ op: 'replace', path: '/theme', value: 'dark' }] });
    flushSync();
    stop();
    expect(seen).toEqual(['light', 'dark']);
  });

  it('applies moves and removals, and a replacement of the whole state', () => {
    const { transport, mirrors } = connected();
    transport.receive(structuredClone(snapshot));
    transport.receive({
      type: 'patch',
      store: 'HistoryStore',
      ops: [
        { op: 'move', from: '/groups/1', path: '/groups/0' },
        { op: 'remove', path: '/groups/1' },
      ],
    });
    expect($state.snapshot(mirrors.HistoryStore!.groups)).toEqual([{ id: 'b', runs: [2] }]);
    transport.receive({ type: 'patch', store: 'SettingsStore', ops: [{ op: 'replace', path: '', value: { theme: 'dark' } }] });
    expect(mirrors.SettingsStore?.theme).toBe('dark');
  });

  it('a new snapshot replaces every mirror and forgets stores it no longer names', () => {
    const { transport, mirrors } = connected();
    transport.receive(structuredClone(snapshot));
    transport.receive({ type: 'snapshot', stores: { AuthStore: { isLoggedIn: false } } });
    expect(Object.keys(mirrors)).toEqual(['AuthStore']);
  });

  it.each([
    ['an unknown store', { type: 'patch', store: 'NoStore', ops: [] }, true],
    ['ops that are not a list', { type: 'patch', store: 'SettingsStore', ops: {} }, true],
    ['a path that does not exist', { type: 'patch', store: 'SettingsStore', ops: [{ op: 'replace', path: '/a/b', value: 1 }] }, true],
    ['a prototype path', { type: 'patch', store: 'SettingsStore', ops: [{ op: 'add', path: '/__proto__/polluted', value: 1 }] }, true],
    ['a snapshot without stores', { type: 'snapshot' }, false],
    ['an unknown message type', { type: 'surprise' }, false],
  ])('logs and drops %s without throwing or changing the mirrors', (_name, message, resyncs) => {
    const { transport, mirrors, log } = connected();
    transport.receive(structuredClone(snapshot));
    expect(() => transport.receive(message as Message)).not.toThrow();
    expect(log).toHaveBeenCalledTimes(1);
    expect($state.snapshot(mirrors.SettingsStore)).toEqual({ theme: 'light' });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    // A patch that does not fit means the mirrors went wrong: the core sends them whole again.
    expect(transport.ofType('resync')).toHaveLength(resyncs ? 1 : 0);
  });

  it('after a failed patch, waits for the fresh snapshot and then follows patches again', () => {
    const { transport, mirrors, log } = connected();
    transport.receive(structuredClone(snapshot));
    const bad = { type: 'patch', store: 'HistoryStore', ops: [{ op: 'replace', path: '/groups/9/id', value: 'x' }] };
    const theme = (value: string) => ({
      type: 'patch', store: 'SettingsStore', ops: [{ op: 'replace', path: '/theme', value }],
    });
    transport.receive(bad);
    transport.receive(bad);
    transport.receive(theme('dark')); // already in the snapshot the core is about to send
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0]![0]).toBe('Bridge: could not apply a patch to HistoryStore; asking for a fresh snapshot:');
    expect(transport.ofType('resync')).toEqual([{ type: 'resync' }]);
    expect(transport.ofType('hello')).toHaveLength(1);

    transport.receive({ type: 'snapshot', stores: { SettingsStore: { theme: 'dark' } } });
    transport.receive(theme('light'));
    expect($state.snapshot(mirrors)).toEqual({ SettingsStore: { theme: 'light' } });
    transport.receive(bad);
    expect(transport.ofType('resync')).toHaveLength(2);
  });
});

describe('questions from the core', () => {
  it.each([
    ['yes', true],
    ['no', false],
  ])('answers a confirm with the user\'s %s', async (_name, choice) => {
    const confirm = vi.fn(async () => choice);
    const { transport } = connected(confirm);
    transport.receive({ type: 'ask', id: 7, kind: 'confirm', text: 'Delete all history?' });
    await vi.waitFor(() => expect(transport.ofType('answer')).toHaveLength(1));
    expect(confirm).toHaveBeenCalledWith('Delete all history?');
    expect(transport.ofType('answer')[0]).toEqual({ type: 'answer', id: 7, value: choice });
  });

  it('answers no when the question cannot be shown, and ignores unknown kinds', async () => {
    const { transport, log } = connected(() => {
      throw new Error('no dialogs here');
    });
    transport.receive({ type: 'ask', id: 1, kind: 'prompt', text: 'Name?' });
    transport.receive({ type: 'ask', id: 2, kind: 'confirm', text: 'Sure?' });
    await vi.waitFor(() => expect(transport.ofType('answer')).toHaveLength(1));
    expect(transport.ofType('answer')[0]).toEqual({ type: 'answer', id: 2, value: false });
    expect(log).toHaveBeenCalledTimes(2);
  });
});
