// The Settings view and the start-up sequence in Chromium through the browser host, with the
// fake Bluesky service and the fake Ollama server: signing in and out, saving the settings,
// the theme, and what start-up does when the database or the model server is not there.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openApp, startHarness, unreachable, type AppPage, type Fake, type Harness } from './harness';

const password = 'hunter2-app-pw-xyzzy';
const session = {
  did: 'did:plc:alice123',
  handle: 'alice.test',
  email: 'alice@example.test',
  accessJwt: 'access-token-alice',
  refreshJwt: 'refresh-token-alice',
  active: true,
};

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
  if (!harness.fakes.bluesky || !harness.fakes.ollama) throw new Error('the fakes are not built');
});

afterAll(async () => {
  await harness?.stop();
});

async function control(fake: Fake | undefined, path: string, body: unknown): Promise<void> {
  const response = await fetch(fake!.url + path, { method: 'POST', body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`${fake!.name} ${path}: ${response.status}`);
}

const scriptLogin = (status: number, body: unknown) =>
  control(harness.fakes.bluesky, '/__script', { path: 'com.atproto.server.createSession', status, body });

/** Opens the app and goes to Settings; every question is answered by `answers` (default yes). */
async function openSettings(
  target: Harness,
  answers: boolean[] = [],
): Promise<AppPage & { questions: string[]; console: string[] }> {
  const app = await openApp(target);
  const questions: string[] = [];
  const lines: string[] = [];
  app.page.on('dialog', (dialog) => {
    questions.push(dialog.message());
    void (answers.length === 0 || answers.shift() ? dialog.accept() : dialog.dismiss());
  });
  app.page.on('console', (message) => lines.push(message.text()));
  await goToSettings(app.page);
  return { ...app, questions, console: lines };
}

async function goToSettings(page: Page): Promise<void> {
  await page.locator('header nav').getByRole('link', { name: 'Settings', exact: true }).click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
}

const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });
const tile = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const voice = 'Dry, curious; emoji ✨ sometimes';
const bio = 'Écrivain, 東京, open source';

/** Presses "Save Settings" and waits until the save, reload and connection test are done. */
async function saveAndWait(page: Page): Promise<void> {
  // The connection test is sent only once the save has completed.
  const tested = page.waitForResponse(
    (response) => response.url().endsWith('/bridge') && !!response.request().postData()?.includes('"testConnection"'),
  );
  await page.getByRole('button', { name: 'Save Settings' }).click();
  await tested;
}
const banners = (page: Page) => page.locator('main .status-error');

/** Waits until the host's console shows a line containing `text`. */
async function logLine(target: Harness, text: string, timeoutMs = 15_000): Promise<string> {
  let found: string | undefined;
  await expect
    .poll(() => (found = target.host.log.find((line) => line.includes(text))), { timeout: timeoutMs })
    .toBeDefined();
  return found!;
}

/** Every file of a folder, read whole. */
function folderText(dir: string): string {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => readFileSync(join(entry.parentPath, entry.name), 'latin1'))
    .join('\n');
}

/** Runs `body` against a host whose data folder holds a folder where `file` belongs. */
async function onUnopenable(file: string, body: (broken: Harness) => Promise<void>): Promise<void> {
  const dataDir = mkdtempSync(join(tmpdir(), 'tarnel-e2e-broken-'));
  mkdirSync(join(dataDir, file));
  const broken = await startHarness({ fakes: false, dataDir });
  try {
    await body(broken);
  } finally {
    await broken.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

describe('account', () => {
  it('signs in with the fields as typed, empties them, and signs out after the question', async () => {
    await scriptLogin(200, session);
    const app = await openSettings(harness);
    const { page } = app;
    const login = page.getByRole('button', { name: 'Login', exact: true });
    await expect.poll(() => login.isDisabled()).toBe(true);
    await field(page, 'Handle').fill('  alice.test ');
    await expect.poll(() => login.isDisabled()).toBe(true); // no password yet
    await field(page, 'App Password').fill(password);
    await login.click();

    await page.getByText('Logged in as @alice.test').waitFor();
    await expect.poll(() => page.getByText('DID: did:plc:alice123').isVisible()).toBe(true);
    // The browser host has no system keyring: the device key seals the session.
    await expect
      .poll(() => page.getByText('Session key: derived from this device').isVisible())
      .toBe(true);
    const sent = await (await fetch(harness.fakes.bluesky!.url + '/__requests')).json();
    const create = sent.findLast((request: { path: string }) => request.path.endsWith('createSession'));
    expect(JSON.parse(create.body)).toEqual({ identifier: '  alice.test ', password });

    await page.getByRole('button', { name: 'Logout' }).click();
    await field(page, 'Handle').waitFor();
    expect(app.questions).toEqual(['Are you sure you want to logout?']);
    await expect.poll(() => field(page, 'Handle').inputValue()).toBe('');
    await expect.poll(() => field(page, 'App Password').inputValue()).toBe('');

    // The password reached the service and nothing else: no console, no log, no stored file.
    expect(app.console.join('\n')).not.toContain(password);
    expect(harness.host.log.join('\n')).not.toContain(password);
    expect(folderText(harness.host.dataDir)).not.toContain(password);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('shows a failed sign-in in the first banner and keeps the fields', async () => {
    await scriptLogin(401, { error: 'AuthenticationRequired', message: 'Invalid identifier or password' });
    const app = await openSettings(harness);
    const { page } = app;
    await field(page, 'Handle').fill('bob.test');
    await field(page, 'App Password').fill('x');
    await page.getByRole('button', { name: 'Login', exact: true }).click();
    await banners(page).first().waitFor();
    await expect.poll(() => banners(page).first().innerText()).toContain(
      'Login failed: Authentication failed. Please login again.',
    );
    await expect.poll(() => field(page, 'Handle').inputValue()).toBe('bob.test');
    await expect.poll(() => field(page, 'App Password').inputValue()).toBe('x');

    // The banner's ✕ clears it.
    await banners(page).first().getByRole('button').click();
    await banners(page).first().waitFor({ state: 'detached' });
    await app.close();
  });

  it('counts a handle of spaces as filled', async () => {
    const app = await openSettings(harness);
    const { page } = app;
    await field(page, 'Handle').fill('   ');
    await field(page, 'App Password').fill('p');
    await expect.poll(() => page.getByRole('button', { name: 'Login', exact: true }).isEnabled()).toBe(true);
    await field(page, 'App Password').fill('');
    await expect.poll(() => page.getByRole('button', { name: 'Login', exact: true }).isDisabled()).toBe(true);
    await app.close();
  });

  it('opening the view clears the sign-in error', async () => {
    await scriptLogin(401, { error: 'AuthenticationRequired' });
    const app = await openSettings(harness);
    const { page } = app;
    await field(page, 'Handle').fill('bob.test');
    await field(page, 'App Password').fill('x');
    await page.getByRole('button', { name: 'Login', exact: true }).click();
    await banners(page).first().waitFor();
    await page.locator('header nav').getByRole('link', { name: 'Search', exact: true }).click();
    await goToSettings(page);
    await expect.poll(() => banners(page).count()).toBe(0);
    await app.close();
  });
});

describe('settings', () => {
  it('are saved, tested, and found again after a restart', async () => {
    const ollama = harness.fakes.ollama!;
    const port = new URL(ollama.url).port;
    await control(ollama, '/__models', ['zephyr:7b', 'llama3', 'mistral']);
    await acrossRestart(
      async (host) => {
        const app = await openSettings(host);
        const { page } = app;
        await expect.poll(() => page.getByText('Ollama Not Available').isVisible()).toBe(true);
        await field(page, 'Ollama Server Address').fill('127.0.0.1');
        await field(page, 'Server Port').fill(port);
        await page.getByRole('button', { name: 'Save Settings' }).click();
        await page.getByText('Ollama Connected').waitFor();

        // The server's order, after the empty entries.
        const thinking = field(page, 'Model for Thinking & Replies');
        const speed = field(page, 'Speed Model (optional)');
        const models = ['zephyr:7b', 'llama3', 'mistral'];
        await expect.poll(() => thinking.locator('option').allInnerTexts()).toEqual(['Choose a model...', ...models]);
        await expect.poll(() => speed.locator('option').allInnerTexts()).toEqual(['Same as Default', ...models]);
        await thinking.selectOption('llama3');
        await speed.selectOption('mistral');
        await field(page, 'How You Write - Your Tone and Style').fill(voice);
        await field(page, 'Your Interests & Background').fill(bio);
        await saveAndWait(page);
        expect(app.errors).toEqual([]);
        await app.close();
      },
      async (host) => {
        const app = await openSettings(host);
        const { page } = app;
        await page.getByText('Ollama Connected').waitFor();
        await expect.poll(() => field(page, 'Ollama Server Address').inputValue()).toBe('127.0.0.1');
        await expect.poll(() => field(page, 'Server Port').inputValue()).toBe(port);
        await expect.poll(() => field(page, 'Model for Thinking & Replies').inputValue()).toBe('llama3');
        await expect.poll(() => field(page, 'Speed Model (optional)').inputValue()).toBe('mistral');
        await expect.poll(() => field(page, 'How You Write - Your Tone and Style').inputValue()).toBe(voice);
        await expect.poll(() => field(page, 'Your Interests & Background').inputValue()).toBe(bio);
        await app.close();
      },
    );
  });

  it('an edited host is not used until it is saved', async () => {
    const app = await openSettings(harness);
    const { page } = app;
    await field(page, 'Ollama Server Address').fill('127.0.0.1');
    await field(page, 'Server Port').fill(new URL(harness.fakes.ollama!.url).port);
    await page.getByRole('button', { name: 'Save Settings' }).click();
    await page.getByText('Ollama Connected').waitFor();
    await field(page, 'Server Port').fill('9');
    await page.locator('header nav').getByRole('link', { name: 'People', exact: true }).click();
    await goToSettings(page);
    // Reopening tests the stored address, while the edit stands in the field.
    await page.getByText('Ollama Connected').waitFor();
    await expect.poll(() => field(page, 'Server Port').inputValue()).toBe('9');
    await field(page, 'Server Port').fill('');
    await page.getByRole('button', { name: 'Save Settings' }).click();
    // An emptied port is stored as empty text and read back as the default.
    await page.getByText('Ollama Not Available').waitFor();
    await app.close();
  });
});

describe('a failed save', () => {
  it('shows in the settings banner with its console line, and opening the view clears it', async () => {
    // A folder where the preferences belong.
    await onUnopenable('preferences.sqlite3', async (broken) => {
      const app = await openSettings(broken);
      const { page } = app;
      await field(page, 'How You Write - Your Tone and Style').fill(voice);
      await page.getByRole('button', { name: 'Save Settings' }).click();
      await banners(page).first().waitFor();
      await expect.poll(() => banners(page).allInnerTexts()).toEqual([expect.stringContaining('Failed to save settings')]);
      await expect.poll(() => app.console.some((line) => line.startsWith('Error saving settings: Failed to save settings'))).toBe(true);
      // The edit stays in the store.
      await expect.poll(() => field(page, 'How You Write - Your Tone and Style').inputValue()).toBe(voice);

      await page.locator('header nav').getByRole('link', { name: 'Search', exact: true }).click();
      await goToSettings(page);
      await expect.poll(() => banners(page).count()).toBe(0);
      await expect.poll(() => field(page, 'How You Write - Your Tone and Style').inputValue()).toBe(voice);
      await app.close();
    });
  });
});

describe('theme', () => {
  it('switches at once, names its tiles by state, and starts light then dark after a restart', async () => {
    await acrossRestart(
      async (host) => {
        const app = await openSettings(host);
        const { page } = app;
        const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
        await expect.poll(() => tile(page, 'Light theme selected').getAttribute('aria-pressed')).toBe('true');
        await expect.poll(() => tile(page, 'Switch to dark theme').getAttribute('aria-pressed')).toBe('false');
        await tile(page, 'Switch to dark theme').click();
        await expect.poll(isDark).toBe(true);
        await expect.poll(() => tile(page, 'Dark theme selected').getAttribute('aria-pressed')).toBe('true');
        await expect.poll(() => tile(page, 'Switch to light theme').getAttribute('aria-pressed')).toBe('false');
        await app.close();
      },
      async (host) => {
        const app = await openApp(host, {
          initScript: () => {
            // The theme of the first frame, then every change of the root's class.
            const seen: boolean[] = [];
            (window as unknown as { themes: boolean[] }).themes = seen;
            const note = () => seen.push(document.documentElement.classList.contains('dark'));
            requestAnimationFrame(note);
            // The root element does not exist yet: watch the document for it.
            new MutationObserver((changes) => {
              if (changes.some((change) => change.target === document.documentElement)) note();
            }).observe(document, { subtree: true, attributeFilter: ['class'] });
          },
        });
        const themes = () => app.page.evaluate(() => (window as unknown as { themes: boolean[] }).themes);
        await expect.poll(async () => (await themes()).at(-1)).toBe(true);
        expect((await themes())[0]).toBe(false);
        await goToSettings(app.page);
        await tile(app.page, 'Switch to light theme').click();
        await expect.poll(async () => (await themes()).at(-1)).toBe(false);
        await app.close();
      },
    );
  });
});

describe('danger zone', () => {
  const database = () => join(harness.host.dataDir, 'quorvane-tarnel.sqlite3');
  const sql = (statement: string) => execFileSync('sqlite3', [database(), statement], { encoding: 'utf8' }).trim();
  const count = (table: 'history' | 'people') => Number(sql(`SELECT count(*) FROM ${table}`));
  /** One group and one person on disk; the page loads them at its start. */
  function seed(): void {
    const group = {
      id: 'sunspots', keywords: 'sunspots', postSummary: '', runs: [],
      firstRan: '2026-12-01T00:00:00.000Z', lastUpdated: '2026-12-01T00:00:00.000Z',
    };
    const person = { did: 'did:plc:bob', handle: 'bob.test', displayName: 'Bob' };
    sql(
      `INSERT OR REPLACE INTO history (id, record) VALUES ('sunspots', '${JSON.stringify(group)}');` +
        `INSERT OR REPLACE INTO people (did, record) VALUES ('did:plc:bob', '${JSON.stringify(person)}');`,
    );
  }
  const asks = {
    history: 'Clear all search history? This cannot be undone.',
    people: 'Clear all people? This cannot be undone.',
    everything: 'Are you sure you want to clear EVERYTHING? This cannot be undone.',
    storeHistory: 'Are you sure you want to permanently delete all search history? This cannot be undone.',
    storePeople: 'Are you sure you want to permanently delete all people? This cannot be undone.',
  };

  it.each([
    ['history, both accepted', '🗑️ Clear All Search History', [true, true], [asks.history, asks.storeHistory], 0, 1],
    ['history, the view declined', '🗑️ Clear All Search History', [false], [asks.history], 1, 1],
    ['history, the store declined', '🗑️ Clear All Search History', [true, false], [asks.history, asks.storeHistory], 1, 1],
    ['people, both accepted', '🗑️ Clear All People', [true, true], [asks.people, asks.storePeople], 1, 0],
    ['people, the store declined', '🗑️ Clear All People', [true, false], [asks.people, asks.storePeople], 1, 1],
    ['everything, all accepted', '💥 NUKE EVERYTHING', [true, true, true], [asks.everything, asks.storeHistory, asks.storePeople], 0, 0],
    ['everything, history declined', '💥 NUKE EVERYTHING', [true, false, true], [asks.everything, asks.storeHistory, asks.storePeople], 1, 0],
    ['everything, the view declined', '💥 NUKE EVERYTHING', [false], [asks.everything], 1, 1],
  ] as const)('%s', async (_name, button, answers, expectedQuestions, historyLeft, peopleLeft) => {
    await (await openApp(harness)).close(); // the database and its tables exist from here on
    seed();
    await scriptLogin(200, session);
    const app = await openSettings(harness, [...answers]);
    const { page } = app;
    await field(page, 'Handle').fill('alice.test');
    await field(page, 'App Password').fill(password);
    await page.getByRole('button', { name: 'Login', exact: true }).click();
    await page.getByText('Logged in as @alice.test').waitFor();

    await page.getByRole('button', { name: button, exact: true }).click();
    await expect.poll(() => app.questions.length).toBe(expectedQuestions.length);
    // The last answer's work is under way or done: wait until nothing is disabled any more.
    await expect.poll(() => page.getByRole('button', { name: button, exact: true }).isEnabled()).toBe(true);
    await expect.poll(() => [count('history'), count('people')]).toEqual([historyLeft, peopleLeft]);
    expect(app.questions).toEqual(expectedQuestions);
    const signedOut = button === '💥 NUKE EVERYTHING' && answers[0];
    await expect.poll(() => page.getByText('Logged in as @alice.test').isVisible()).toBe(!signedOut);
    await expect.poll(() => banners(page).count()).toBe(0);
    expect(app.errors).toEqual([]);
    if (!signedOut) {
      // The next case starts signed out.
      await page.getByRole('button', { name: 'Logout' }).click();
      await field(page, 'Handle').waitFor();
    }
    await app.close();
  });

  it('links to the app-password page of the Bluesky web app', async () => {
    const app = await openSettings(harness);
    const link = app.page.getByRole('link', { name: 'Generate app password →' });
    await expect.poll(() => link.getAttribute('href')).toMatch(/^https?:\/\/[^/]+\/settings\/app-passwords$/);
    await expect.poll(() => link.getAttribute('target')).toBe('_blank');
    await app.close();
  });
});

describe('start-up', () => {
  it('with an unopenable database still shows the frame and logs the failure', async () => {
    // A folder where the database belongs.
    await onUnopenable('quorvane-tarnel.sqlite3', async (broken) => {
      const app = await openSettings(broken);
      await logLine(broken, 'Failed to initialize app:');
      expect(broken.host.log.some((line) => line.includes('App initialized successfully'))).toBe(false);
      // The defaults: the test host's own server, where nothing answers.
      const defaults = new URL(await unreachable());
      await expect.poll(() => field(app.page, 'Ollama Server Address').inputValue()).toBe(defaults.hostname);
      await expect.poll(() => field(app.page, 'Server Port').inputValue()).toBe(defaults.port);
      await expect.poll(() => tile(app.page, 'Light theme selected').isVisible()).toBe(true);
      await app.close();
    });
  });

  it('with an Ollama server that never answers completes within the connection limit', async () => {
    // Accepts connections and says nothing.
    const sockets: Socket[] = [];
    const silent: Server = createServer((socket) => void sockets.push(socket));
    await new Promise<void>((done) => silent.listen(0, '127.0.0.1', done));
    const port = (silent.address() as { port: number }).port;
    try {
      await acrossRestart(
        async (host) => {
          const app = await openSettings(host);
          await field(app.page, 'Ollama Server Address').fill('127.0.0.1');
          await field(app.page, 'Server Port').fill(String(port));
          await saveAndWait(app.page);
          await app.close();
        },
        async (host) => {
          const app = await openApp(host);
          await logLine(host, 'Initializing app...');
          const started = Date.now();
          // The frame is usable while the connection test waits.
          await goToSettings(app.page);
          expect(host.host.log.some((line) => line.includes('App initialized successfully'))).toBe(false);
          await logLine(host, 'App initialized successfully');
          // The test's limit is 5000 ms; the rest is slack for a busy machine, not a target.
          expect(Date.now() - started).toBeLessThan(15_000);
          const failure = await logLine(host, `Fetch error connecting to Ollama at http://127.0.0.1:${port}/api/tags`);
          expect(failure).toContain('timed out after 5000 ms');
          await expect.poll(() => app.page.getByText('Ollama Not Available').isVisible()).toBe(true);
          await app.close();
        },
      );
    } finally {
      for (const socket of sockets) socket.destroy();
      silent.close();
    }
  });
});

/** A host without fakes of its own on a kept data folder, using the shared fake Bluesky. */
function hostOn(dataDir: string): Promise<Harness> {
  return startHarness({ fakes: false, dataDir, blueskyUrl: harness.fakes.bluesky!.url });
}

/** Runs `first` on one host and `second` on another over the same data folder, one after the other. */
async function acrossRestart(first: (host: Harness) => Promise<void>, second: (host: Harness) => Promise<void>) {
  const dataDir = mkdtempSync(join(tmpdir(), 'tarnel-e2e-restart-'));
  try {
    for (const step of [first, second]) {
      const host = await hostOn(dataDir);
      try {
        await step(host);
      } finally {
        await host.stop();
      }
    }
  } finally {
    rmSync(dataDir, { recursive: true, force: true });
  }
}
