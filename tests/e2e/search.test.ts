// The main road in Chromium through the browser host, with the fakes as the Bluesky service,
// the Ollama server and the page proxy: context, keywords, search, authors, ratings, the run in
// the history, people, a drafted reply copied; a page loaded through the proxy; a re-run.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  callCore,
  everyPost,
  listSettled,
  openApp,
  parseCsv,
  postsWith,
  savedExport,
  screenshot,
  startHarness,
  type Fake,
  type Harness,
} from './harness';

let harness: Harness;

async function post(fake: Fake | undefined, path: string, body: unknown): Promise<void> {
  if (!fake) throw new Error(`the fake for ${path} is not built`);
  const response = await fetch(fake.url + path, { method: 'POST', body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`${fake.name} ${path}: ${response.status} ${await response.text()}`);
}

const coreCall = callCore;

function posts(count: number, stamp: string) {
  return Array.from({ length: count }, (_, i) => ({
    uri: `at://did:plc:author${i}/app.bsky.feed.post/${stamp}${i}`,
    cid: `cid${i}`,
    author: { did: `did:plc:author${i}`, handle: `author${i}.test`, displayName: i % 2 ? `Author ${i}` : '' },
    record: { text: `Post ${stamp} number ${i}\nabout the sun`, createdAt: '2026-12-15T10:00:00.000Z' },
    indexedAt: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(),
    likeCount: 1500 * i,
    repostCount: i,
    replyCount: 2,
  }));
}

function profiles(from: number, to: number) {
  return Array.from({ length: to - from }, (_, k) => ({
    did: `did:plc:author${from + k}`,
    handle: `author${from + k}.test`,
    displayName: `Author ${from + k}`,
    followersCount: 10,
  }));
}

/** The records of one table of the program's database. */
function records(table: 'history' | 'people'): Record<string, unknown>[] {
  const file = join(harness.host.dataDir, 'quorvane-tarnel.sqlite3');
  const out = execFileSync('sqlite3', ['-readonly', file, `SELECT record FROM ${table}`], { encoding: 'utf8' });
  return out
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line) as Record<string, unknown>);
}

async function blueskyRequests(): Promise<{ path: string; query: string }[]> {
  return (await (await fetch(harness.fakes.bluesky!.url + '/__requests')).json()) as { path: string; query: string }[];
}

function preferenceKeys(): string {
  const file = join(harness.host.dataDir, 'preferences.sqlite3');
  try {
    return execFileSync('sqlite3', ['-readonly', file, 'SELECT key, value FROM preferences'], { encoding: 'utf8' });
  } catch {
    return '';
  }
}

/** Opens the app once its start-up has restored the session (and so tested the Ollama server). */
async function openReady() {
  const refreshes = (await blueskyRequests()).filter((r) => r.path.endsWith('refreshSession')).length;
  const app = await openApp(harness);
  await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.host.origin });
  await expect
    .poll(async () => (await blueskyRequests()).filter((r) => r.path.endsWith('refreshSession')).length, { timeout: 20_000 })
    .toBeGreaterThan(refreshes);
  return app;
}

/** Signs in and points the settings at the fake Ollama server, as the Settings view would. */
async function setUpOnce(): Promise<void> {
  // The sign-in seals the session with the key that start-up derives: wait for start-up.
  const started = () => harness.host.log.filter((line) => line.includes('App initialized successfully')).length;
  const startsBefore = started();
  const app = await openApp(harness);
  const { page } = app;
  for (const end = Date.now() + 20_000; started() === startsBefore; ) {
    if (Date.now() > end) throw new Error('start-up did not complete');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const port = Number(new URL(harness.fakes.ollama!.url).port);
  await coreCall(page, 'SettingsStore', 'set', 'ollamaHost', '127.0.0.1');
  await coreCall(page, 'SettingsStore', 'set', 'ollamaPort', port);
  await coreCall(page, 'SettingsStore', 'set', 'selectedModel', 'llama3');
  await coreCall(page, 'SettingsStore', 'set', 'brandVoice', 'Warm and curious');
  await coreCall(page, 'SettingsStore', 'saveAppSettings');
  await coreCall(page, 'AuthStore', 'login', 'alice.test', 'app-password-1');
  // Hooks cannot use expect.poll: wait by hand until both are stored.
  const stored = /bluesky_session[\s\S]*llama3|llama3[\s\S]*bluesky_session/;
  const deadline = Date.now() + 20_000;
  while (!stored.test(preferenceKeys())) {
    if (Date.now() > deadline) throw new Error(`the session and settings were not stored: ${preferenceKeys()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  await app.close();
}

const sessionScript = (() => {
  const session = { did: 'did:plc:alice', handle: 'alice.test', accessJwt: 'access-1', refreshJwt: 'refresh-1' };
  return [
    { path: 'com.atproto.server.createSession', body: session, repeat: true },
    { path: 'com.atproto.server.refreshSession', body: session, repeat: true },
  ];
})();

/** Alice's sign-in and refresh, answered every time. */
async function scriptSession(): Promise<void> {
  await post(harness.fakes.bluesky, '/__script', sessionScript);
}

beforeAll(async () => {
  harness = await startHarness();
  await scriptSession();
  await post(harness.fakes.ollama, '/__models', ['llama3']);
  await post(harness.fakes.ollama, '/__script', [
    { match: 'Extract 5-10 key search terms', text: 'solar power, sunspots', repeat: true },
    { match: 'number 7\n', text: '12', repeat: true, pauseMs: 40 },
    { match: "Rate this post's relevance", text: '83', repeat: true, pauseMs: 40 },
    { match: 'personality/voice', text: '"Lovely thread, thank you!"', repeat: true },
  ]);
  await setUpOnce();
});

afterAll(async () => {
  await harness?.stop();
});

describe('the search road', () => {
  it('goes from a pasted context to rated posts, a filed run, tracked people and a copied reply', async () => {
    await post(harness.fakes.bluesky, '/__script', [
      { path: 'app.bsky.feed.searchPosts', body: { posts: posts(30, 'a'), cursor: 'next' } },
      { path: 'app.bsky.actor.getProfiles', body: { profiles: profiles(0, 25) } },
      { path: 'app.bsky.actor.getProfiles', body: { profiles: profiles(25, 30) } },
    ]);
    const app = await openReady();
    const { page } = app;

    await expect.poll(() => page.getByText('No posts yet').isVisible()).toBe(true);
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await expect.poll(() => page.getByText('Step 2 of 3').isVisible()).toBe(true);
    await page.getByLabel('Context').fill('Why the sun has more sunspots this year');
    await page.getByRole('button', { name: 'Extract Keywords' }).click();
    await page.getByText('Step 3 of 3').waitFor();
    await page.getByRole('button', { name: '+ solar power' }).click();
    await page.getByRole('button', { name: '+ sunspots' }).click();
    await expect.poll(() => page.getByLabel('Keywords').inputValue()).toBe('solar power sunspots');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: '50' }).click();
    await expect.poll(() => page.getByRole('button', { name: '50' }).getAttribute('aria-pressed')).toBe('true');

    await page.getByRole('button', { name: 'Search & Score' }).click();
    const panel = page.getByTestId('progress-panel');
    await panel.waitFor();
    await expect.poll(() => panel.innerText()).toContain('Scoring Posts for Relevance');
    await expect.poll(async () => /[1-9]\d* \/ 30/.test(await panel.innerText())).toBe(true);
    await expect.poll(async () => await panel.innerText(), { timeout: 20_000 }).toMatch(/~\d+[sm] remaining/);
    await panel.waitFor({ state: 'detached', timeout: 30_000 });

    const cards = page.locator('article.post-card');
    // Each look scrolls through all 30 cards, which takes seconds on a busy machine.
    await expect.poll(async () => (await everyPost(page)).size, { timeout: 20_000 }).toBe(30);
    await expect.poll(() => postsWith(page, '83% Relevant'), { timeout: 20_000 }).toBe(29);
    await expect.poll(() => postsWith(page, 'SPAM'), { timeout: 20_000 }).toBe(1);
    const first = cards.first();
    await expect.poll(() => first.innerText()).toContain('Post a number 0\nabout the sun');
    await expect.poll(() => cards.nth(2).innerText()).toContain('3.0K');
    await expect.poll(() => first.getByRole('link', { name: 'View on Bluesky →' }).getAttribute('href')).toMatch(
      /\/profile\/did:plc:author0\/post\/a0$/,
    );
    await expect.poll(() => first.locator('.avatar-author').innerText()).toBe('A');

    // The run is filed in its group and every author is tracked.
    await expect.poll(() => records('history').length).toBe(1);
    const [group] = records('history') as { id: string; postSummary: string; runs: Record<string, unknown>[] }[];
    expect(group!.id).toBe('solar power sunspots');
    expect(group!.postSummary).toBe('Why the sun has more sunspots this year');
    const run = group!.runs[0]!;
    expect(Object.keys(run)).toEqual([
      'runId', 'date', 'limit', 'totalPosts', 'relevantCount', 'spamCount', 'totalRelevanceScore',
      'postsScoredForRelevance', 'totalLikes', 'totalReposts', 'totalReplies', 'authorDids',
      'firstPostDate', 'lastPostDate',
    ]);
    expect(run).toMatchObject({ limit: 25, totalPosts: 30, relevantCount: 29, spamCount: 1, postsScoredForRelevance: 30 });
    expect(run.totalRelevanceScore).toBe(29 * 83 + 12);
    expect(records('people').length).toBe(30);
    const searches = await blueskyRequests();
    const search = searches.find((r) => r.path.endsWith('searchPosts'))!;
    expect(search.query).toContain('limit=50');
    expect(searches.filter((r) => r.path.endsWith('getProfiles')).length).toBe(2);

    // A reply drafted in the brand voice, its quotes taken off, and copied.
    await first.getByRole('button', { name: 'Generate Reply' }).click();
    const draft = first.getByPlaceholder('Your AI-generated reply will appear here...');
    await expect.poll(() => draft.inputValue()).toBe('Lovely thread, thank you!');
    await first.getByRole('button', { name: 'Copy' }).click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('Lovely thread, thank you!');
    await screenshot(page, 'search-results');
    await page.locator('header nav').getByRole('link', { name: 'History', exact: true }).click();
    await page.getByRole('button', { name: 'Re-run' }).first().waitFor();
    await screenshot(page, 'history');
    await page.locator('header nav').getByRole('link', { name: 'People', exact: true }).click();
    await page.locator('article').first().waitFor();
    await screenshot(page, 'people');
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('loads the context from a page through the proxy and refuses a local address', async () => {
    const app = await openReady();
    const { page } = app;
    const address = 'https://news.example.com/sun?a=1+2';
    await post(harness.fakes.proxy, '/__page', {
      url: address,
      html: '<html><head><title>x</title></head><body><h1>Sunspots</h1><p>Solar cycle 25 &amp; more</p></body></html>',
    });
    await page.getByRole('button', { name: 'Load from URL' }).click();
    const input = page.getByLabel('Page address');
    await input.fill('http://localhost:8080/admin');
    await page.getByRole('button', { name: 'Load Content' }).click();
    await page.getByText('Failed to load from URL: Local/private domains are not allowed').waitFor();
    await expect.poll(() => input.inputValue()).toBe('http://localhost:8080/admin');
    await page.getByRole('alert').getByRole('button', { name: 'Close' }).click();

    await input.fill(address);
    await page.getByRole('button', { name: 'Load Content' }).click();
    await page.getByText('Step 3 of 3').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await expect.poll(() => page.getByLabel('Page address').inputValue()).toBe('');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await expect.poll(() => page.getByLabel('Context').inputValue()).toBe('SunspotsSolar cycle 25 & more');
    const sent = (await (await fetch(harness.fakes.proxy!.url + '/__requests')).json()) as string[];
    expect(sent).toContain('/get?url=https%3A%2F%2Fnews.example.com%2Fsun%3Fa%3D1%2B2');
    await app.close();
  });

  it('runs a search again from the history after the reload', async () => {
    const app = await openReady();
    const { page } = app;
    await post(harness.fakes.bluesky, '/__script', [
      { path: 'app.bsky.feed.searchPosts', body: { posts: posts(3, 'r') }, repeat: true },
      { path: 'app.bsky.actor.getProfiles', body: { profiles: profiles(0, 3) }, repeat: true },
    ]);
    const runsBefore = (records('history')[0]!.runs as unknown[]).length;
    await page.locator('header nav').getByRole('link', { name: 'History', exact: true }).click();
    await page.getByRole('button', { name: 'Re-run' }).first().click();
    await page.getByRole('heading', { name: 'Search & Discover' }).waitFor();
    await expect.poll(() => page.getByLabel('Keywords').inputValue(), { timeout: 20_000 }).toBe('solar power sunspots');
    await expect.poll(async () => (await everyPost(page)).size, { timeout: 20_000 }).toBe(3);
    await expect.poll(() => (records('history')[0]!.runs as unknown[]).length, { timeout: 20_000 }).toBe(runsBefore + 1);
    await app.close();
  });

  it('exports the results with their ratings as CSV and JSON', async () => {
    // Earlier answers repeat: start the script afresh.
    await post(harness.fakes.bluesky, '/__reset', {});
    await post(harness.fakes.bluesky, '/__script', sessionScript);
    const app = await openReady();
    const { page } = app;
    const exportCsv = page.locator('[data-export="results"]').getByRole('button', { name: 'Export CSV' });
    await expect.poll(() => exportCsv.isDisabled()).toBe(true);
    const found = posts(3, 'e');
    found[0]!.record.text = '=HYPERLINK("http://x.test","click"), 東京 🚀';
    found[1]!.author.displayName = 'مريم, "M"';
    await post(harness.fakes.bluesky, '/__script', [
      { path: 'app.bsky.feed.searchPosts', body: { posts: found } },
      { path: 'app.bsky.actor.getProfiles', body: { profiles: profiles(0, 3) } },
    ]);
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await page.getByLabel('Context').fill('Sunspots');
    await page.getByLabel('Keywords').fill('Solar Flares: 2026!');
    await page.getByRole('button', { name: 'Search & Score' }).click();
    const cards = page.locator('article.post-card');
    await expect.poll(() => postsWith(page, '83% Relevant'), { timeout: 30_000 }).toBe(3);
    await page.getByTestId('progress-panel').waitFor({ state: 'detached', timeout: 30_000 });

    const csv = await savedExport(page, exportCsv);
    expect(csv.fileName).toMatch(/^tarnel-results-solar-flares-2026-\d{8}T\d{6}Z\.csv$/);
    const [header, ...rows] = parseCsv(csv.text);
    expect(header).toEqual([
      'uri', 'url', 'authorDid', 'authorHandle', 'authorDisplayName', 'text', 'indexedAt', 'likeCount',
      'repostCount', 'replyCount', 'relevance', 'isSpam', 'reason', 'signals',
      'query', 'since', 'until', 'author', 'mentions', 'lang', 'domain', 'tags', 'sort',
    ]);
    // One row per card, in the cards' order, each linking where its card links.
    await listSettled(page);
    const links = await cards.getByRole('link', { name: 'View on Bluesky →' }).evaluateAll((anchors) =>
      anchors.map((anchor) => anchor.getAttribute('href')));
    expect(rows.map((row) => row[1])).toEqual(links);
    expect(rows.map((row) => row.slice(10, 13))).toEqual([['83', 'false', ''], ['83', 'false', ''], ['83', 'false', '']]);
    expect(rows[0]![5]).toBe(`'${found[0]!.record.text}`);
    expect(rows[1]![4]).toBe('مريم, "M"');
    expect(rows[2]!.slice(6, 10)).toEqual([found[2]!.indexedAt, '3000', '2', '2']);

    const json = await savedExport(page, page.locator('[data-export="results"]').getByRole('button', { name: 'Export JSON' }));
    expect(json.fileName).toMatch(/^tarnel-results-solar-flares-2026-\d{8}T\d{6}Z\.json$/);
    const document = JSON.parse(json.text) as {
      query: string;
      posts: { uri: string; text: string; rating: { relevance: number; isSpam: boolean } | null }[];
    };
    expect(document.query).toBe('Solar Flares: 2026!');
    expect(document.posts.map((entry) => entry.uri)).toEqual(found.map((entry) => entry.uri));
    expect(document.posts[0]!.text).toBe(found[0]!.record.text);
    expect(document.posts.every((entry) => entry.rating?.relevance === 83 && !entry.rating.isSpam)).toBe(true);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('narrows a search with filters, loads more pages as runs of their own, and re-runs only what is new', async () => {
    // The fake's own search from here on: its stored posts, narrowed by the filters it is sent.
    await post(harness.fakes.bluesky, '/__reset', {});
    await post(harness.fakes.bluesky, '/__account', { handle: 'alice.test', did: 'did:plc:alice', password: 'app-password-1' });
    await post(harness.fakes.bluesky, '/__script', [{ path: 'app.bsky.actor.getProfiles', body: { profiles: [] }, repeat: true }]);
    for (let i = 0; i < 24; i++) {
      const handle = i % 2 ? 'other.test' : 'eve.test';
      await post(harness.fakes.bluesky, '/__post', {
        uri: `at://did:plc:${handle}/app.bsky.feed.post/e${i}`,
        cid: `cide${i}`,
        author: { did: `did:plc:${handle.split('.')[0]}`, handle },
        record: { text: `Eclipse watch ${i} #astro`, createdAt: '2026-12-10T10:00:00.000Z', langs: ['en'] },
        indexedAt: `2026-12-${String(10 + Math.floor(i / 4)).padStart(2, '0')}T10:00:${String(i).padStart(2, '0')}.000Z`,
        likeCount: i,
        repostCount: 0,
        replyCount: 0,
      });
    }
    // The stored session is not one the fake issued: sign in anew.
    const app = await openReady();
    const { page } = app;
    await page.locator('header nav').getByRole('link', { name: 'Settings', exact: true }).click();
    await coreCall(page, 'AuthStore', 'logout');
    await page.getByLabel('Handle', { exact: true }).fill('alice.test');
    await page.getByLabel('App Password', { exact: true }).fill('app-password-1');
    await page.getByRole('button', { name: 'Login', exact: true }).click();
    await page.getByText('Logged in as @alice.test').waitFor();
    await page.locator('header nav').getByRole('link', { name: 'Search', exact: true }).click();
    await page.getByLabel('Keywords').fill('eclipse');
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await page.getByLabel('Context').fill('Watching the solar eclipse');
    await page.getByRole('button', { name: '10', exact: true }).click();

    const filters = page.getByTestId('search-filters');
    await expect.poll(() => filters.getAttribute('open')).toBeNull();
    await filters.locator('summary').click();
    await filters.getByLabel('Since').fill('2026-02-30');
    await page.getByRole('button', { name: 'Search & Score' }).click();
    await page
      .getByText('The "since" date is not readable: use a date (2026-12-01) or a time with Z or an offset')
      .waitFor();
    expect((await blueskyRequests()).filter((r) => r.path.endsWith('searchPosts'))).toEqual([]);
    await page.getByRole('alert').getByRole('button', { name: 'Close' }).click();

    await filters.getByLabel('Since').fill('');
    // A handle as the program shows it, with its "@".
    await filters.getByLabel('Author handle').fill('@eve.test');
    await filters.getByLabel('Hashtags').fill('#astro');
    await expect.poll(() => filters.locator('summary').innerText()).toContain('(2 set)');
    await page.getByRole('button', { name: 'Search & Score' }).click();
    const cards = page.locator('article.post-card');
    await expect.poll(async () => (await everyPost(page)).size, { timeout: 20_000 }).toBe(10);
    await expect.poll(() => postsWith(page, '83% Relevant'), { timeout: 30_000 }).toBe(10);
    const sent = (await blueskyRequests()).filter((r) => r.path.endsWith('searchPosts'));
    expect(sent[0]!.query).toBe('q=eclipse&limit=10&author=eve.test&tag=astro&sort=latest');
    for (const text of (await everyPost(page)).values()) expect(text).toContain('eve.test');

    await page.getByRole('button', { name: 'Load more' }).click();
    await expect.poll(async () => (await everyPost(page)).size, { timeout: 20_000 }).toBe(12);
    await expect.poll(() => postsWith(page, '83% Relevant'), { timeout: 30_000 }).toBe(12);
    await page.getByRole('button', { name: 'Load more' }).click();
    await page.getByText('No more results').waitFor();
    await expect.poll(() => page.getByRole('button', { name: 'Load more' }).count()).toBe(0);
    const pages = (await blueskyRequests()).filter((r) => r.path.endsWith('searchPosts')).map((r) => r.query);
    expect(pages.slice(1)).toEqual([
      'q=eclipse&limit=10&author=eve.test&tag=astro&sort=latest&cursor=10',
      'q=eclipse&limit=10&author=eve.test&tag=astro&sort=latest&cursor=12',
    ]);

    // Each page is a run of the group, with the filters it used.
    const group = () => records('history').find((g) => g.id === 'eclipse') as { runs: Record<string, unknown>[] } | undefined;
    await expect.poll(() => group()?.runs.length ?? 0, { timeout: 20_000 }).toBe(2);
    expect(group()!.runs.map((r) => [r.totalPosts, r.postsScoredForRelevance, r.filters])).toEqual([
      [2, 2, { author: 'eve.test', tags: ['astro'] }],
      [10, 10, { author: 'eve.test', tags: ['astro'] }],
    ]);
    await page.locator('header nav').getByRole('link', { name: 'History', exact: true }).click();
    const card = page.locator('[data-history-group="eclipse"]');
    await expect.poll(() => card.locator('[data-run-filters]').allInnerTexts()).toEqual([
      'by eve.test · #astro',
      'by eve.test · #astro',
    ]);
    await screenshot(page, 'history-filters');

    // Only what is newer than the newest post kept: the filters come back, "since" moved on.
    await card.getByRole('button', { name: 'Only new since last run' }).click();
    await page.getByRole('heading', { name: 'Search & Discover' }).waitFor();
    await expect.poll(() => group()?.runs.length ?? 0, { timeout: 20_000 }).toBe(3);
    const rerun = (await blueskyRequests()).filter((r) => r.path.endsWith('searchPosts')).at(-1)!;
    expect(rerun.query).toBe(
      'q=eclipse&limit=25&since=2026-12-15T10%3A00%3A22.001Z&author=eve.test&tag=astro&sort=latest',
    );
    expect(group()!.runs[0]).toMatchObject({ totalPosts: 0 });
    await page.getByTestId('search-filters').locator('summary').click();
    await expect.poll(() => page.getByTestId('search-filters').getByLabel('Author handle').inputValue()).toBe('eve.test');
    expect(app.errors).toEqual([]);
    await app.close();
  });
});

describe('the search page as a careless user tries it', () => {
  const generateRequests = async (text: string) => {
    const sent = (await (await fetch(harness.fakes.ollama!.url + '/__requests')).json()) as { generate: unknown[] };
    return sent.generate.filter((request) => JSON.stringify(request).includes(text)).length;
  };
  const searchRequests = async () => (await blueskyRequests()).filter((r) => r.path.endsWith('searchPosts')).length;

  it('keeps the page address out of the search, reads a context of white space as blank, and drafts one reply at a time', async () => {
    // Fresh fakes: the answers repeated for the tests above would come first.
    await post(harness.fakes.bluesky, '/__reset', {});
    await scriptSession();
    await post(harness.fakes.bluesky, '/__script', [
      { path: 'app.bsky.feed.searchPosts', body: { posts: posts(3, 'c') }, repeat: true },
      { path: 'app.bsky.actor.getProfiles', body: { profiles: profiles(0, 3) }, repeat: true },
    ]);
    const address = 'https://news.example.com/careless';
    await post(harness.fakes.proxy, '/__page', { url: address, html: '<body><p>Careless context</p></body>' });
    const app = await openReady();
    const { page } = app;
    const cards = page.locator('article.post-card');

    // An address without its scheme in the box does not stop a search.
    await page.getByLabel('Keywords').fill('careless');
    await page.getByRole('button', { name: 'Load from URL' }).click();
    await page.getByLabel('Page address').fill('example.com/article');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await expect.poll(async () => (await everyPost(page)).size, { timeout: 20_000 }).toBe(3);
    expect(await searchRequests()).toBe(1);

    // Enter in the address box loads the page instead of searching.
    await page.getByLabel('Page address').fill(address);
    await page.getByLabel('Page address').press('Enter');
    await page.getByText('Step 3 of 3').waitFor();
    expect(await searchRequests()).toBe(1);

    // A context of no-break spaces is as blank to the page as to the core: "Search", no rating.
    const ratingsBefore = await generateRequests("Rate this post's relevance");
    await page.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await page.getByLabel('Context').fill('\u00a0\u00a0');
    const search = page.getByRole('button', { name: 'Search', exact: true });
    await search.waitFor();
    await search.click();
    // Filed once its rating would have ended.
    const runs = () => (records('history').find((g) => g.id === 'careless')?.runs as unknown[] | undefined)?.length ?? 0;
    await expect.poll(runs, { timeout: 20_000 }).toBe(2);
    expect(await searchRequests()).toBe(2);
    expect(await generateRequests("Rate this post's relevance")).toBe(ratingsBefore);
    expect(await page.getByTestId('progress-panel').count()).toBe(0);

    // Two quick clicks on "Generate Reply" send one request.
    const card = cards.first();
    await card.getByRole('button', { name: 'Generate Reply' }).click();
    const draft = card.getByPlaceholder('Your AI-generated reply will appear here...');
    await expect.poll(() => draft.inputValue()).toBe('Lovely thread, thank you!');
    const drafts = await generateRequests('personality/voice');
    await card.getByRole('button', { name: 'Generate Reply' }).evaluate((button: HTMLElement) => {
      button.click();
      button.click();
    });
    await expect.poll(() => generateRequests('personality/voice')).toBe(drafts + 1);
    await expect.poll(() => card.getByRole('button', { name: 'Generate Reply' }).isEnabled()).toBe(true);
    expect(await generateRequests('personality/voice')).toBe(drafts + 1);
    expect(app.errors).toEqual([]);
    await app.close();
  });
});

describe('structured answers', () => {
  it('shows a structured rating with its reason and the spam signals, and exports both', async () => {
    await post(harness.fakes.bluesky, '/__reset', {});
    await scriptSession();
    const offer = 'Claim your FREE sun tokens now, link in bio';
    const found = [
      { ...posts(1, 'j')[0]!, record: { text: offer, createdAt: '2026-12-15T10:00:00.000Z' } },
      { ...posts(2, 'j')[1]!, record: { text: offer, createdAt: '2026-12-15T10:00:00.000Z' } },
      { ...posts(3, 'j')[2]!, record: { text: 'https://sun.example/deal', createdAt: '2026-12-15T10:00:00.000Z' } },
    ];
    const fresh = new Date(Date.now() - 3.5 * 86_400_000).toISOString();
    await post(harness.fakes.bluesky, '/__script', [
      { path: 'app.bsky.feed.searchPosts', body: { posts: found } },
      {
        path: 'app.bsky.actor.getProfiles',
        body: {
          profiles: profiles(0, 3).map((profile, i) => ({
            ...profile,
            avatar: 'https://cdn.example/a.jpg',
            description: 'Sun watcher',
            followsCount: 5,
            createdAt: i === 0 ? fresh : '2024-01-01T00:00:00.000Z',
          })),
        },
      },
    ]);
    // No scripted ratings: the fake model answers as the schema asks.
    await post(harness.fakes.ollama, '/__reset', {});
    await post(harness.fakes.ollama, '/__models', ['llama3']);
    const app = await openReady();
    const { page } = app;
    try {
      await page.locator('header nav').getByRole('link', { name: 'Settings', exact: true }).click();
      const setting = page.getByRole('checkbox', { name: 'Structured answers' });
      expect(await setting.isChecked()).toBe(false);
      await setting.check();
      await expect.poll(() => setting.isChecked()).toBe(true);

      await page.locator('header nav').getByRole('link', { name: 'Search', exact: true }).click();
      await page.getByLabel('Keywords').fill('sun tokens');
      await page.getByRole('button', { name: 'Paste Text' }).click();
      await page.getByLabel('Context').fill('Sunspots and the solar cycle');
      await page.getByRole('button', { name: 'Search & Score' }).click();
      await expect.poll(() => page.getByText('75% Relevant').count(), { timeout: 30_000 }).toBe(3);
      await page.getByTestId('progress-panel').waitFor({ state: 'detached', timeout: 30_000 });

      const first = page.locator('article.post-card').first();
      await first.getByText('Why 75?').click();
      await first.getByText('The post talks about the topic directly.').waitFor();
      const signalsOf = (i: number) => page.locator('article.post-card').nth(i).locator('.spam-signals li').allInnerTexts();
      expect(await signalsOf(0)).toEqual([
        '⚠ New account: created 3 days ago',
        '⚠ Same text posted by 2 authors in these results',
      ]);
      expect(await signalsOf(1)).toEqual(['⚠ Same text posted by 2 authors in these results']);
      expect(await signalsOf(2)).toEqual(['⚠ Only a link']);

      const sent = (await (await fetch(harness.fakes.ollama!.url + '/__requests')).json()) as {
        generate: { prompt: string; format?: unknown; think?: boolean }[];
      };
      const ratings = sent.generate.filter((request) => request.prompt.includes("Rate this post's relevance"));
      expect(ratings.length).toBe(3);
      expect(ratings.every((request) => typeof request.format === 'object' && request.think === false)).toBe(true);

      const csv = await savedExport(page, page.locator('[data-export="results"]').getByRole('button', { name: 'Export CSV' }));
      const [header, ...rows] = parseCsv(csv.text);
      expect(header!.slice(10, 14)).toEqual(['relevance', 'isSpam', 'reason', 'signals']);
      expect(rows.map((row) => row.slice(10, 14))).toEqual([
        ['75', 'false', 'The post talks about the topic directly.',
          'New account: created 3 days ago; Same text posted by 2 authors in these results'],
        ['75', 'false', 'The post talks about the topic directly.', 'Same text posted by 2 authors in these results'],
        ['75', 'false', 'The post talks about the topic directly.', 'Only a link'],
      ]);
      expect(app.errors).toEqual([]);
    } finally {
      await coreCall(page, 'SettingsStore', 'set', 'structuredAnswers', false);
      await app.close();
    }
  });
});

describe('a stopped rating', () => {
  it('waits across a restart, resumes with the posts left, and is filed once', async () => {
    // Fresh fakes: the answers repeated for the tests above would come first.
    await post(harness.fakes.bluesky, '/__reset', {});
    await scriptSession();
    await post(harness.fakes.bluesky, '/__script', [
      { path: 'app.bsky.feed.searchPosts', body: { posts: posts(12, 's') } },
      { path: 'app.bsky.actor.getProfiles', body: { profiles: profiles(0, 12) } },
    ]);
    // The third rating waits until the Stop is pressed, so the stop lands mid-way.
    await post(harness.fakes.ollama, '/__reset', {});
    await post(harness.fakes.ollama, '/__models', ['llama3']);
    await post(harness.fakes.ollama, '/__script', [
      { match: 'Post s number 2\n', text: '83', holdAfter: 0 },
      { match: 'number 7\n', text: '12', repeat: true },
      { match: "Rate this post's relevance", text: '83', repeat: true },
    ]);
    const ratingsOf = async () => {
      const sent = (await (await fetch(harness.fakes.ollama!.url + '/__requests')).json()) as { generate: unknown[] };
      return sent.generate.filter((request) => JSON.stringify(request).includes('Post s number')).length;
    };
    const app = await openReady();
    const { page } = app;
    await page.getByLabel('Keywords').fill('stop and go');
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await page.getByLabel('Context').fill('The sun, stopped and resumed');
    await page.getByRole('button', { name: 'Search & Score' }).click();
    const panel = page.getByTestId('progress-panel');
    await expect.poll(async () => await panel.innerText(), { timeout: 20_000 }).toContain('2 / 12');
    await panel.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => panel.getByRole('button', { name: 'Stopping...' }).isDisabled()).toBe(true);
    await post(harness.fakes.ollama, '/__release', {});
    await panel.waitFor({ state: 'detached', timeout: 20_000 });

    const banner = page.getByTestId('resume-banner');
    // The rating under way at the stop is kept: nine are left.
    await expect.poll(() => banner.innerText()).toContain('Resume rating (9 of 12 left)');
    expect(await ratingsOf()).toBe(3);
    const groups = () => records('history').filter((group) => group.id === 'stop and go');
    expect(groups()).toEqual([]); // filed when its batch ends, not at the stop
    await app.close();

    // A restart over the same data: the page offers the rating again, from the journal.
    await harness.stopHost();
    const restarted = await startHarness({
      fakes: false,
      dataDir: harness.host.dataDir,
      blueskyUrl: harness.fakes.bluesky!.url,
    });
    try {
      const again = await openApp(restarted);
      const started = () => restarted.host.log.some((line) => line.includes('App initialized successfully'));
      await expect.poll(started, { timeout: 20_000 }).toBe(true);
      const resume = again.page.getByRole('button', { name: 'Resume rating (9 of 12 left)' });
      await resume.click();
      // "number 7" is rated as spam by the script of this file.
      await expect.poll(() => postsWith(again.page, '83% Relevant'), { timeout: 30_000 }).toBe(11);
      await expect.poll(() => postsWith(again.page, 'SPAM'), { timeout: 20_000 }).toBe(1);
      await expect.poll(async () => (await everyPost(again.page)).size, { timeout: 20_000 }).toBe(12);
      await expect.poll(() => again.page.getByLabel('Keywords').inputValue()).toBe('stop and go');
      await again.page.getByTestId('resume-banner').waitFor({ state: 'detached' });
      expect(await ratingsOf()).toBe(12);

      await expect.poll(() => groups().length, { timeout: 20_000 }).toBe(1);
      const runs = groups()[0]!.runs as Record<string, unknown>[];
      expect(runs.length).toBe(1);
      expect(runs[0]).toMatchObject({ totalPosts: 12, postsScoredForRelevance: 12, totalRelevanceScore: 11 * 83 + 12 });
      expect(again.errors).toEqual([]);
      await again.close();
    } finally {
      await restarted.stop();
    }
  });

  it('is filed once when it is resumed while the model server is away', async () => {
    await post(harness.fakes.bluesky, '/__reset', {});
    await scriptSession();
    await post(harness.fakes.bluesky, '/__script', [
      { path: 'app.bsky.feed.searchPosts', body: { posts: posts(6, 'f') } },
      { path: 'app.bsky.actor.getProfiles', body: { profiles: profiles(0, 6) } },
    ]);
    await post(harness.fakes.ollama, '/__reset', {});
    await post(harness.fakes.ollama, '/__models', ['llama3']);
    await post(harness.fakes.ollama, '/__script', [
      { match: 'Post f number 1\n', text: '83', holdAfter: 0 },
      { match: "Rate this post's relevance", text: '83', repeat: true },
    ]);
    const groups = () => records('history').filter((group) => group.id === 'filed once');
    // This test runs hosts of its own over the same data folder (the test above may have ended
    // the first one already).
    await harness.stopHost();
    const restart = () => startHarness({ fakes: false, dataDir: harness.host.dataDir, blueskyUrl: harness.fakes.bluesky!.url });
    const startUps = (of: Harness) => of.host.log.filter((line) => line.includes('App initialized successfully')).length;
    const first = await restart();
    const app = await openApp(first);
    await expect.poll(() => startUps(first), { timeout: 20_000 }).toBe(1);
    const { page } = app;
    await page.getByLabel('Keywords').fill('filed once');
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await page.getByLabel('Context').fill('The sun, rated while the server comes and goes');
    await page.getByRole('button', { name: 'Search & Score' }).click();
    const panel = page.getByTestId('progress-panel');
    await expect.poll(async () => await panel.innerText(), { timeout: 20_000 }).toContain('1 / 6');
    await panel.getByRole('button', { name: 'Stop' }).click();
    await post(harness.fakes.ollama, '/__release', {});
    await panel.waitFor({ state: 'detached', timeout: 20_000 });
    await app.close();
    await first.stop();

    // Start again with the model server away, and press "Resume rating".
    await post(harness.fakes.ollama, '/__tags', { status: 500, body: 'down' });
    const restarted = await restart();
    try {
      const again = await openApp(restarted);
      await expect.poll(() => startUps(restarted), { timeout: 20_000 }).toBe(1);
      const resume = again.page.getByRole('button', { name: 'Resume rating (4 of 6 left)' });
      await resume.click();
      await expect.poll(() => again.page.getByRole('alert').innerText()).toContain('Ollama is not available. Cannot score posts.');
      await new Promise((resolve) => setTimeout(resolve, 500));
      expect(groups()).toEqual([]); // nothing was rated: the page is not filed yet
      await again.page.getByTestId('resume-banner').waitFor();

      // The server is back: the same offer resumes, rates the rest and files the page once.
      await post(harness.fakes.ollama, '/__models', ['llama3']);
      await coreCall(again.page, 'OllamaService', 'testConnection');
      await resume.click();
      await expect.poll(() => postsWith(again.page, '83% Relevant'), { timeout: 30_000 }).toBe(6);
      await again.page.getByTestId('resume-banner').waitFor({ state: 'detached' });
      await expect.poll(() => groups().length, { timeout: 20_000 }).toBe(1);
      expect((groups()[0]!.runs as unknown[]).length).toBe(1);

      // Later, nothing is offered again, so nothing can be filed a second time.
      await again.page.reload();
      await expect.poll(() => startUps(restarted), { timeout: 20_000 }).toBe(2);
      await new Promise((resolve) => setTimeout(resolve, 500));
      expect(await again.page.getByTestId('resume-banner').count()).toBe(0);
      expect((groups()[0]!.runs as unknown[]).length).toBe(1);
      await again.close();
    } finally {
      await restarted.stop();
    }
  });
});
