// Watching a History group in Chromium through the browser host and the fakes: the watch set on
// the card, new posts in the fake service found by the checks and rated, the History badge, the
// group's new posts first and marked new, the web notice and its click, and Stop watching.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { axeViolations, callCore, openApp, postsWith, screenshot, startHarness, type AppPage, type Harness } from './harness';

let harness: Harness;
/** Where the page links posts and profiles. */
const appOrigin = 'https://app.example.test';
let app: AppPage;
let page: Page;

async function post(to: 'bluesky' | 'ollama', path: string, body: unknown): Promise<void> {
  const fake = harness.fakes[to];
  if (!fake) throw new Error(`the fake ${to} is not built`);
  const response = await fetch(fake.url + path, { method: 'POST', body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`${fake.name} ${path}: ${response.status} ${await response.text()}`);
}

let posted = 0;
/** A post of the fake service, found by a search for a word of its text; gives its number and address. */
async function addPost(text: string, indexedAt: string): Promise<{ n: number; uri: string }> {
  const key = `w${++posted}`;
  const uri = `at://did:plc:sky${posted}/app.bsky.feed.post/${key}`;
  await post('bluesky', '/__post', {
    uri,
    cid: `cid-${key}`,
    author: { did: `did:plc:sky${posted}`, handle: `sky${posted}.test`, displayName: `Sky Watcher ${posted}` },
    record: { text, createdAt: indexedAt },
    indexedAt,
    likeCount: posted,
    repostCount: 0,
    replyCount: 0,
  });
  return { n: posted, uri };
}

async function searchQueries(): Promise<string[]> {
  const all = (await (await fetch(harness.fakes.bluesky!.url + '/__requests')).json()) as { path: string; query: string }[];
  return all.filter((request) => request.path.endsWith('searchPosts')).map((request) => request.query);
}

/** The stored group records. */
function groups(): { id: string; watch?: unknown; runs: unknown[] }[] {
  const file = join(harness.host.dataDir, 'quorvane-tarnel.sqlite3');
  const out = execFileSync('sqlite3', ['-readonly', file, 'SELECT record FROM history'], { encoding: 'utf8' });
  return out
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line) as { id: string; watch?: unknown; runs: unknown[] });
}

interface RecordedNotice {
  title: string;
  options: { body?: string; tag?: string };
  onclick: (() => void) | null;
}

declare global {
  interface Window {
    __notices: RecordedNotice[];
    __permissionAsked: number;
  }
}

/** A stand-in for the web Notification: it records each notice; the user allows notices when asked. */
function recordNotices(): void {
  let permission: NotificationPermission = 'default';
  window.__notices = [];
  window.__permissionAsked = 0;
  class RecordingNotification {
    static get permission() {
      return permission;
    }
    static requestPermission() {
      window.__permissionAsked += 1;
      permission = 'granted';
      return Promise.resolve(permission);
    }
    onclick: (() => void) | null = null;
    constructor(
      readonly title: string,
      readonly options: { body?: string; tag?: string } = {},
    ) {
      window.__notices.push(this);
    }
    close() {}
  }
  (window as unknown as { Notification: unknown }).Notification = RecordingNotification;
}

const nav = (name: string | RegExp) => page.locator('header nav').getByRole('link', { name, exact: true });
const card = () => page.locator('[data-history-group="aurora"]');
const toggle = () => card().locator('[data-watch-toggle]');
const headerBadge = () => page.locator('header nav [data-nav-badge]');
const notices = () => page.evaluate(() => window.__notices.map(({ title, options }) => ({ title, ...options })));

beforeAll(async () => {
  harness = await startHarness({ blueskyAppUrl: appOrigin });
  // The fake's own search from here on: its stored posts, found by their words.
  await post('bluesky', '/__account', { handle: 'alice.test', did: 'did:plc:alice', password: 'app-password-1' });
  for (const hours of [3, 2, 1])
    await addPost(`Aurora over the fjord, ${hours} hours ago`, new Date(Date.now() - hours * 3_600_000).toISOString());
  await post('ollama', '/__models', ['llama3']);
  await post('ollama', '/__script', [
    { match: 'Quiet aurora', text: '20', repeat: true },
    { match: "Rate this post's relevance", text: '88', repeat: true },
  ]);
  app = await openApp(harness, { initScript: recordNotices });
  page = app.page;
  const started = () => harness.host.log.some((line) => line.includes('App initialized successfully'));
  // Hooks cannot use expect.poll: the sign-in seals with the key that start-up derives.
  for (const end = Date.now() + 20_000; !started(); await new Promise((resolve) => setTimeout(resolve, 50)))
    if (Date.now() > end) throw new Error('start-up did not complete');
  const port = Number(new URL(harness.fakes.ollama!.url).port);
  await callCore(page, 'SettingsStore', 'set', 'ollamaHost', '127.0.0.1');
  await callCore(page, 'SettingsStore', 'set', 'ollamaPort', port);
  await callCore(page, 'SettingsStore', 'set', 'selectedModel', 'llama3');
  await callCore(page, 'SettingsStore', 'saveAppSettings');
  await callCore(page, 'OllamaService', 'loadSettings');
  await callCore(page, 'AuthStore', 'login', 'alice.test', 'app-password-1');
  await nav('Settings').click();
  await page.getByText('Logged in as @alice.test').waitFor({ timeout: 20_000 });
  await page.getByText('Ollama Connected').waitFor({ timeout: 20_000 });
});

afterAll(async () => {
  await app?.close();
  await harness?.stop();
});

describe('watching a History group', () => {
  it('finds a new relevant post: the badge, the post first and marked new, a notice; opening it clears the badge', { timeout: 120_000 }, async () => {
    // A search with a context, so its posts are rated and its group keeps the context.
    await nav('Search').click();
    await callCore(page, 'SearchStore', 'set', 'contextText', 'Northern lights seen from the coast');
    await callCore(page, 'SearchStore', 'set', 'query', 'aurora');
    await page.getByRole('button', { name: 'Search & Score' }).click();
    await expect.poll(() => postsWith(page, '88% Relevant'), { timeout: 30_000 }).toBe(3);

    await nav('History').click();
    await card().waitFor();
    await expect.poll(() => card().getByLabel('Check every').locator('option').allInnerTexts()).toEqual(['15 min', '1 h', '4 h', '24 h']);
    expect(await toggle().innerText()).toBe('Watch');
    expect(await headerBadge().count()).toBe(0);

    // Started from the card: the page asks once whether it may show notices, and the focus
    // stays on the button, which now stops the watch.
    await card().getByLabel('Check every').selectOption({ label: '15 min' });
    await toggle().click();
    await expect.poll(() => card().locator('[data-watch-status]').innerText()).toContain('Watching every 15 min');
    await expect.poll(() => card().locator('[data-watch-status]').innerText()).toMatch(/Next check at \S/);
    expect(await toggle().innerText()).toBe('Stop watching');
    expect(await toggle().evaluate((button) => button === document.activeElement)).toBe(true);
    expect(await page.evaluate(() => window.__permissionAsked)).toBe(1);

    // The short interval no one is offered, set as the tests may.
    const searchesBefore = (await searchQueries()).length;
    await callCore(page, 'HistoryStore', 'watchGroup', 'aurora', 5);
    await expect.poll(() => card().locator('[data-watch-status]').innerText()).toContain('Watching every 5 s');
    await expect.poll(() => card().getByLabel('Check every').inputValue()).toBe('5');
    // A check that finds nothing new: only posts newer than the newest the group holds are asked for.
    await expect.poll(() => card().locator('[data-watch-status]').innerText(), { timeout: 30_000 }).toContain('last check at');
    const checks = (await searchQueries()).slice(searchesBefore);
    expect(checks.length).toBeGreaterThan(0);
    for (const query of checks) expect(query).toMatch(/^q=aurora&.*since=/);
    expect(await headerBadge().count()).toBe(0);
    expect(await notices()).toEqual([]);

    // A new post the model rates low: filed as a run, but no find, badge or notice.
    await addPost('Quiet aurora evening, nothing to see', new Date().toISOString());
    const runs = card().locator('[data-run]');
    await expect.poll(() => runs.filter({ hasText: /\b1 posts \| \d+ spam \| 0 relevant/ }).count(), { timeout: 30_000 }).toBe(1);
    expect(await headerBadge().count()).toBe(0);
    expect(await card().locator('[data-finds]').count()).toBe(0);
    expect(await notices()).toEqual([]);

    // One it rates relevant.
    const found = await addPost('Aurora storm tonight: bright green curtains', new Date().toISOString());
    await expect.poll(() => headerBadge().innerText(), { timeout: 30_000 }).toBe('1');
    // Chromium puts a space before the screen reader's words, which stand apart.
    await expect.poll(() => nav(/^History ?, 1 new post$/).count()).toBe(1);
    expect(await page.locator('[data-bottom-nav] [data-nav-badge]').textContent()).toBe('1');
    await expect.poll(notices).toEqual([{ title: "1 new relevant post for 'aurora'", body: expect.any(String), tag: 'aurora' }]);

    // The new post comes first in the card, above the runs; the check filed a run of its own.
    const finds = card().locator('[data-finds]');
    await expect.poll(() => finds.locator('summary').innerText()).toMatch(/^1 new post/);
    expect(
      await card().evaluate((element) => {
        const first = element.querySelector('[data-finds]');
        const run = element.querySelector('[data-run]');
        return !!first && !!run && !!(first.compareDocumentPosition(run) & Node.DOCUMENT_POSITION_FOLLOWING);
      }),
    ).toBe(true);
    await expect.poll(() => runs.filter({ hasText: /\b1 posts \| 0 spam \| 1 relevant/ }).count()).toBe(1);
    expect(await axeViolations(page), 'with the badge').toEqual([]);

    // Opening the new posts: the post, marked new, with its author, rating and link; the badge goes.
    await finds.locator('summary').click();
    const item = finds.locator('[data-find]');
    await expect.poll(() => item.count()).toBe(1);
    expect(await item.getAttribute('data-find')).toBe(found.uri);
    const text = await item.innerText();
    for (const part of ['New', `Sky Watcher ${found.n}`, `@sky${found.n}.test`, 'Aurora storm tonight: bright green curtains', '88% Relevant'])
      expect(text).toContain(part);
    expect(await item.getByRole('link', { name: 'View on Bluesky →' }).getAttribute('href')).toBe(
      `${appOrigin}/profile/did:plc:sky${found.n}/post/w${found.n}`,
    );
    await expect.poll(() => headerBadge().count()).toBe(0);
    await expect.poll(() => nav('History').count()).toBe(1);
    await expect.poll(() => finds.locator('summary').innerText()).toBe('Found by watching (1)');
    // Still marked while open; closed and opened again, it is no longer new.
    expect(await item.locator('[data-new]').count()).toBe(1);
    expect(await axeViolations(page), 'with the new post open').toEqual([]);
    await finds.locator('summary').click();
    await finds.locator('summary').click();
    await expect.poll(() => item.locator('[data-new]').count()).toBe(0);
    await screenshot(page, 'history-watch');
    expect(app.errors).toEqual([]);
  });

  it('opens History at the group when its notice is clicked', { timeout: 90_000 }, async () => {
    // Away from History (whose open list would show the post at once, and so see it).
    await nav('Search').click();
    await page.getByRole('heading', { name: 'Search & Discover' }).waitFor();
    await addPost('Aurora again at dawn, pink and green', new Date().toISOString());
    await expect.poll(async () => (await notices()).length, { timeout: 30_000 }).toBe(2);
    await expect.poll(() => headerBadge().innerText()).toBe('1');
    await page.evaluate(() => window.__notices[1]!.onclick?.());
    await page.getByRole('heading', { name: 'Search History' }).waitFor();
    await expect.poll(() => page.getByLabel('Filter by keywords').inputValue()).toBe('aurora');
    await expect
      .poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-history-group')))
      .toBe('aurora');
    // Its posts open, newest first, and so are seen.
    const items = card().locator('[data-finds] [data-find]');
    await expect.poll(() => items.count()).toBe(2);
    expect(await items.first().innerText()).toContain('Aurora again at dawn');
    await expect.poll(() => headerBadge().count()).toBe(0);
    expect(app.errors).toEqual([]);
  });

  it('shows a failed check on its group only, refuses an interval not offered, and stops from the keyboard', { timeout: 90_000 }, async () => {
    // A check the service refuses: its error shows on the group, not as a banner; the next one mends it.
    await post('bluesky', '/__script', {
      path: 'app.bsky.feed.searchPosts',
      status: 400,
      body: { error: 'InvalidRequest', message: 'The search is down for a moment' },
    });
    const status = card().locator('[data-watch-status]');
    await expect.poll(() => status.innerText(), { timeout: 30_000 }).toContain('The last check failed');
    expect(await status.innerText()).toContain('The search is down for a moment');
    expect(await page.getByRole('alert').count()).toBe(0);
    await expect.poll(() => status.innerText(), { timeout: 30_000 }).not.toContain('The last check failed');

    // An interval the interface does not offer is refused where History shows its errors.
    await callCore(page, 'HistoryStore', 'watchGroup', 'aurora', 7);
    await expect.poll(() => page.getByRole('alert').innerText()).toContain('A watch checks every 15 minutes, 1 hour, 4 hours or 24 hours');
    await page.getByRole('alert').getByRole('button', { name: 'Dismiss error' }).click();
    await expect.poll(() => card().getByLabel('Check every').inputValue()).toBe('5');

    await toggle().focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => card().locator('[data-watch]').getAttribute('data-watch')).toBe('off');
    expect(await toggle().innerText()).toBe('Watch');
    expect(await toggle().evaluate((button) => button === document.activeElement)).toBe(true);
    expect(await card().locator('[data-finds]').count()).toBe(0);
    expect(await card().locator('[data-watch-status]').innerText()).toBe('');
    await expect.poll(() => groups().find((group) => group.id === 'aurora')?.watch).toBeUndefined();
    expect(app.errors).toEqual([]);
  });
});
