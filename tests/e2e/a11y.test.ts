// Accessibility in Chromium through the browser host and the fakes: axe-core finds no serious or
// critical violation on any view, in either theme, narrow or wide, with nothing animating under
// reduced motion; and the whole road (search, rate, draft, copy, History, re-run, a question,
// the help panel) goes by keyboard alone with the focus always visible.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import type { Page } from 'playwright-core';
import {
  axeViolations as violations,
  callCore,
  openApp,
  postsWith,
  searchRunRecord,
  settle,
  startHarness,
  type AppPage,
  type Fake,
  type Finding,
  type Harness,
} from './harness';

let harness: Harness;

async function post(fake: Fake | undefined, path: string, body: unknown): Promise<void> {
  if (!fake) throw new Error(`the fake for ${path} is not built`);
  const response = await fetch(fake.url + path, { method: 'POST', body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`${fake.name} ${path}: ${response.status} ${await response.text()}`);
}

async function requests(path: string): Promise<number> {
  const all = (await (await fetch(harness.fakes.bluesky!.url + '/__requests')).json()) as { path: string }[];
  return all.filter((request) => request.path.endsWith(path)).length;
}

const session = { did: 'did:plc:alice', handle: 'alice.test', accessJwt: 'access-1', refreshJwt: 'refresh-1' };

/**
 * From now on the Bluesky fake answers every search with `count` posts (those from `slowAfter`
 * on rated slowly), their authors' profiles and every sign-in (the first refused when
 * `refuseSignIn`). Its request log starts afresh.
 */
async function scriptServices(count: number, slowAfter = Infinity, refuseSignIn = false): Promise<void> {
  const posts = Array.from({ length: count }, (_, i) => ({
    uri: `at://did:plc:writer${i}/app.bsky.feed.post/p${i}`,
    cid: `c${i}`,
    author: { did: `did:plc:writer${i}`, handle: `writer${i}.test`, displayName: i % 2 ? `Writer ${i}` : '' },
    record: { text: `Sunspot note ${i >= slowAfter ? 'slow' : 'quick'} ${i}`, createdAt: '2026-12-15T10:00:00.000Z' },
    indexedAt: new Date(Date.now() - (i + 1) * 3_600_000).toISOString(),
    likeCount: 1200 * i,
    repostCount: i,
    replyCount: 1,
  }));
  const profiles = posts.map((entry, i) => ({ ...entry.author, followersCount: i, postsCount: 3 }));
  await post(harness.fakes.bluesky, '/__reset', {});
  const refused = { status: 401, body: { error: 'AuthenticationRequired', message: 'Invalid identifier or password' } };
  await post(harness.fakes.bluesky, '/__script', [
    ...(refuseSignIn ? [{ path: 'com.atproto.server.createSession', ...refused }] : []),
    { path: 'com.atproto.server.createSession', body: session, repeat: true },
    { path: 'com.atproto.server.refreshSession', body: session, repeat: true },
    { path: 'app.bsky.feed.searchPosts', body: { posts }, repeat: true },
    { path: 'app.bsky.actor.getProfiles', body: { profiles }, repeat: true },
  ]);
}

beforeAll(async () => {
  harness = await startHarness();
  await post(harness.fakes.ollama, '/__models', ['llama3']);
  await post(harness.fakes.ollama, '/__script', [
    { match: 'Extract 5-10 key search terms', text: 'solar flares, sunspots', repeat: true },
    // A slow post keeps a rating under way while the page is checked.
    { match: 'Sunspot note slow', text: '64', repeat: true, pauseMs: 30_000 },
    { match: "Rate this post's relevance", text: '83', repeat: true, pauseMs: 30 },
    { match: 'personality/voice', text: '"Thanks, this is a lovely find!"', repeat: true },
    { match: 'compatibility', text: '71', repeat: true },
  ]);
  await scriptServices(6);
  // Signed in, the fake server's model chosen, a voice and a biography.
  const app = await openApp(harness);
  const started = () => harness.host.log.some((line) => line.includes('App initialized successfully'));
  // Hooks cannot use expect.poll: the sign-in seals with the key that start-up derives.
  for (const end = Date.now() + 20_000; !started(); await new Promise((resolve) => setTimeout(resolve, 50)))
    if (Date.now() > end) throw new Error('start-up did not complete');
  const port = Number(new URL(harness.fakes.ollama!.url).port);
  for (const [field, value] of [
    ['ollamaHost', '127.0.0.1'],
    ['ollamaPort', port],
    ['selectedModel', 'llama3'],
    ['brandVoice', 'Warm and curious'],
    ['authorBio', 'Amateur astronomer'],
  ] as const)
    await callCore(app.page, 'SettingsStore', 'set', field, value);
  await callCore(app.page, 'SettingsStore', 'saveAppSettings');
  await callCore(app.page, 'OllamaService', 'loadSettings');
  // Stored before the page goes: the next page's start-up reads them back.
  await signIn(app.page);
  await app.page.getByText('Ollama Connected').waitFor({ timeout: 20_000 });
  await app.close();
});

afterAll(async () => {
  await harness?.stop();
});

const startUps = () => harness.host.log.filter((line) => line.includes('App initialized successfully')).length;

/** Opens the app and waits until its start-up has run (settings, theme and session restored). */
async function openReady(width: number): Promise<AppPage> {
  const before = startUps();
  const app = await openApp(harness, { viewport: { width, height: 900 } });
  // A plain loop, not expect.poll: hooks call this too.
  for (const end = Date.now() + 20_000; startUps() <= before; await new Promise((resolve) => setTimeout(resolve, 50)))
    if (Date.now() > end) throw new Error('start-up did not complete');
  return app;
}

/**
 * Signs in and waits until Settings shows it. The sealing key follows the window's size, so a
 * session stored at another width is not restored at start-up.
 */
async function signIn(page: Page): Promise<void> {
  await callCore(page, 'AuthStore', 'login', 'alice.test', 'app-password-1');
  await nav(page, 'Settings').click();
  await page.getByText('Logged in as @alice.test').waitFor({ timeout: 20_000 });
}

const nav = (page: Page, name: string) =>
  page.locator('header nav, [data-bottom-nav]').getByRole('link', { name, exact: true }).filter({ visible: true });

/**
 * Animations or transitions running that last longer than a millisecond: reduced motion cuts
 * every one to 0.01 ms, which may still be running in the frame the check looks at.
 */
const running = (page: Page) =>
  page.evaluate(
    () =>
      document
        .getAnimations()
        .filter((animation) => animation.playState === 'running' && Number(animation.effect?.getComputedTiming().duration ?? 0) > 1)
        .length,
  );

/** Each view, brought into the states the check covers; `check` runs axe on each state. */
const views: Record<string, (page: Page, check: (state: string) => Promise<void>) => Promise<void>> = {
  async 'Search: steps'(page, check) {
    await check('step 1');
    await page.getByRole('button', { name: 'Load from URL' }).click();
    await check('step 2, address');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Paste Text' }).click();
    await page.getByRole('textbox', { name: 'Context' }).fill('Sunspots over the harbour');
    await check('step 2, text');
    await page.getByRole('button', { name: 'Extract Keywords' }).click();
    await page.getByRole('button', { name: '+ sunspots' }).waitFor();
    await check('step 3');
  },
  async 'Search: results, progress, reply, banner, filters'(page, check) {
    await scriptServices(4, 3); // the fourth post's rating stays under way
    await callCore(page, 'SearchStore', 'set', 'contextText', 'Sunspots over the harbour');
    await callCore(page, 'SearchStore', 'set', 'query', 'sunspots');
    await page.getByRole('button', { name: 'Search & Score' }).click();
    await page.locator('[data-testid="progress-panel"]').getByText('3 / 4').waitFor({ timeout: 20_000 });
    await page.locator('article').first().getByRole('button', { name: 'Generate Reply' }).click();
    await page.locator('article textarea').first().waitFor();
    await expect.poll(() => page.locator('article textarea').first().inputValue()).not.toBe('');
    await page.locator('[data-testid="search-filters"] summary').click();
    await callCore(page, 'SearchStore', 'scorePost', 'a', 'b', 'c', 'd', -1); // refused: a banner
    await page.getByRole('alert').waitFor();
    await check('results while rating');
    // The next page's start-up cancels the slow rating.
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
  },
  async 'History: groups, chart, banner'(page, check) {
    const stamp = Date.now();
    for (const [day, posts] of [[1, 4], [2, 7]] as const)
      await callCore(page, 'HistoryStore', 'addRunToHistory', 'Solar wind', 'aurora nights',
        searchRunRecord(`run_${stamp + day}`, { date: `2026-03-0${day}T05:06:07.000Z`, totalPosts: posts, relevantCount: 2, spamCount: 1, totalRelevanceScore: 300, postsScoredForRelevance: posts }));
    await nav(page, 'History').click();
    await page.locator('[data-trend]').first().waitFor();
    // The view's own load on opening clears the error; provoke it again until it stays.
    await vi.waitFor(
      async () => {
        await callCore(page, 'HistoryStore', 'deleteRun', 'no-such-group', 'run_1');
        await page.getByRole('alert').waitFor({ timeout: 2_000 });
      },
      { timeout: 20_000, interval: 100 },
    );
    await check('groups with a chart');
  },
  async 'People: cards, help, analysis, banner'(page, check) {
    await callCore(page, 'PeopleStore', 'upsertPeople', [0, 1, 2].map((i) => ({
      did: `did:plc:writer${i}`, handle: `writer${i}.test`, displayName: i ? `Writer ${i}` : '', description: 'Watches the sun', followersCount: 1500 * i, postsCount: 3, followsCount: 2,
    })));
    await nav(page, 'People').click();
    await page.locator('[data-person]').first().waitFor();
    await callCore(page, 'PeopleStore', 'scoreCompatibility', 'did:plc:writer1', 'llama3');
    await page.locator('[data-compatibility]').first().waitFor();
    await page.getByRole('button', { name: 'Help' }).click();
    await page.getByRole('button', { name: 'Analyze' }).click();
    await callCore(page, 'PeopleStore', 'removePerson', 'did:plc:nobody');
    await page.getByRole('alert').waitFor();
    await check('cards, help and analysis');
  },
  async 'Settings: signed in, help'(page, check) {
    await signIn(page);
    await page.getByRole('button', { name: 'Help' }).click();
    await check('signed in');
  },
  async 'Settings: signed out, banners'(page, check) {
    await signIn(page);
    await callCore(page, 'AuthStore', 'logout');
    await page.getByRole('button', { name: 'Login' }).waitFor();
    await scriptServices(6, Infinity, true);
    await callCore(page, 'AuthStore', 'login', 'alice.test', 'wrong');
    await callCore(page, 'HistoryStore', 'deleteGroup', 'no-such-group');
    await callCore(page, 'PeopleStore', 'removePerson', 'did:plc:nobody');
    await expect.poll(() => page.getByRole('alert').count()).toBe(3);
    await check('signed out with banners');
  },
};

const cases = Object.keys(views).flatMap((view) =>
  (['light', 'dark'] as const).flatMap((theme) => [390, 1400].map((width) => [view, theme, width] as const)),
);

describe('axe-core', () => {
  it.each(cases)('%s, %s theme, %i px: no serious or critical violation', { timeout: 120_000 }, async (view, theme, width) => {
    const app = await openReady(width);
    const { page } = app;
    try {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await callCore(page, 'SettingsStore', 'applyTheme', theme);
      await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(theme === 'dark');
      const found: Record<string, Finding[]> = {};
      await views[view]!(page, async (state) => {
        const seen = await violations(page);
        if (seen.length) found[state] = seen;
        expect(await running(page), `animations running in "${state}"`).toBe(0);
      });
      expect(found).toEqual({});
    } finally {
      await callCore(page, 'SettingsStore', 'applyTheme', 'light');
      await app.close();
    }
  });
});

describe('by keyboard alone', () => {
  let app: AppPage;
  let page: Page;

  /** The focused element, described, with whether a focus indicator shows on it. */
  const focused = () =>
    page.evaluate(() => {
      const element = document.activeElement as HTMLElement | null;
      if (!element || element === document.body) return { text: '', tag: 'body', visible: false };
      const style = getComputedStyle(element);
      const visible = (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) || style.boxShadow !== 'none';
      const name = element.getAttribute('aria-label') ?? element.textContent ?? '';
      return { text: name.trim().replace(/\s+/g, ' '), tag: element.tagName.toLowerCase(), visible };
    });

  /** Presses Tab until the focus is on what `wanted` matches; each stop shows its focus. */
  async function tabTo(wanted: (stop: { text: string; tag: string }) => boolean, key = 'Tab'): Promise<void> {
    for (let presses = 0; presses < 120; presses++) {
      await page.keyboard.press(key);
      await settle(page);
      const stop = await focused();
      expect(stop.visible, `focus visible on <${stop.tag}> "${stop.text}"`).toBe(true);
      if (wanted(stop)) return;
    }
    throw new Error('never reached the wanted control');
  }

  beforeAll(async () => {
    await scriptServices(8);
    app = await openReady(1400);
    page = app.page;
    await app.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.host.origin });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await signIn(page);
    await nav(page, 'Search').click();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  });

  afterAll(async () => {
    await app?.close();
  });

  it('searches, rates, drafts and copies, goes to History and re-runs', async () => {
    // What the live regions say: the progress panel's, and each card's rating.
    await page.evaluate(() => {
      const said: { region: string; text: string }[] = [];
      (window as unknown as { said: typeof said }).said = said;
      new MutationObserver(() => {
        for (const region of document.querySelectorAll('[role="status"], [aria-live]')) {
          const key = region.closest('article')?.getAttribute('data-uri') ?? region.closest('[data-testid]')?.getAttribute('data-testid') ?? 'page';
          const text = region.textContent?.trim() ?? '';
          const last = said.filter((entry) => entry.region === key).at(-1);
          if (text && last?.text !== text) said.push({ region: key, text });
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });

    // "/" goes to the keywords; the Filters disclosure opens and Escape closes it.
    await page.keyboard.press('/');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('search-keywords');
    await page.keyboard.type('sunspots');
    await tabTo((stop) => stop.tag === 'summary');
    await page.keyboard.press('Enter');
    expect(await page.locator('[data-testid="search-filters"]').getAttribute('open')).not.toBeNull();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Escape');
    expect(await page.locator('[data-testid="search-filters"]').getAttribute('open')).toBeNull();
    expect((await focused()).tag).toBe('summary');

    // A pasted context; Ctrl+Enter searches from the text box.
    await tabTo((stop) => stop.text === 'Paste Text');
    await page.keyboard.press('Enter');
    await settle(page);
    expect(await focused()).toMatchObject({ tag: 'textarea', text: 'Context' });
    await page.keyboard.type('Sunspots over the harbour');
    const searches = await requests('searchPosts');
    await page.keyboard.press('Control+Enter');
    await expect.poll(() => requests('searchPosts')).toBe(searches + 1);
    await expect.poll(() => postsWith(page, '83% Relevant'), { timeout: 30_000 }).toBe(8);
    await page.locator('[data-testid="progress-panel"]').waitFor({ state: 'detached' });

    // Progress in a few steps, not at every rating; each card's rating said once (the cards
    // near the screen: the list renders no others).
    const said = await page.evaluate(() => (window as unknown as { said: { region: string; text: string }[] }).said);
    const progress = said.filter((entry) => entry.region === 'progress-panel').map((entry) => entry.text);
    expect(progress.length).toBeGreaterThan(0);
    expect(progress.length).toBeLessThanOrEqual(5);
    const ratings = said.filter((entry) => entry.region.startsWith('at://'));
    expect(ratings.length).toBeGreaterThan(0);
    expect(new Set(ratings.map((entry) => entry.region)).size).toBe(ratings.length);

    // On a focused card R drafts a reply and C copies it.
    await tabTo((stop) => stop.tag === 'article');
    const card = page.locator('article:focus');
    await page.keyboard.press('r');
    await expect.poll(() => card.locator('textarea').inputValue()).toBe('Thanks, this is a lovely find!');
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.keyboard.press('c');
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('Thanks, this is a lovely find!');

    // To History by the header link, and a re-run of the group.
    await tabTo((stop) => stop.tag === 'a' && stop.text === 'History', 'Shift+Tab');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Search History', level: 1 }).waitFor();
    const group = page.locator('[data-history-group="sunspots"]');
    await group.waitFor();
    await tabTo((stop) => stop.text === 'Re-run');
    expect(await page.evaluate(() => document.activeElement?.closest('[data-history-group]')?.getAttribute('data-history-group'))).toBe('sunspots');
    const reloaded = page.waitForEvent('load');
    await page.keyboard.press('Enter');
    await reloaded;
    await page.getByRole('heading', { name: 'Search & Discover', level: 1 }).waitFor();
    await expect.poll(() => requests('searchPosts'), { timeout: 20_000 }).toBe(searches + 2);
    expect(await page.locator('#search-keywords').inputValue()).toBe('sunspots');
    await expect.poll(() => postsWith(page, '83% Relevant'), { timeout: 30_000 }).toBe(8);
    await page.locator('[data-testid="progress-panel"]').waitFor({ state: 'detached' });
  });

  it('a question takes the focus and gives it back; the help panel lists the keys and Escape closes it', async () => {
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await tabTo((stop) => stop.tag === 'a' && stop.text === 'History');
    await page.keyboard.press('Enter');
    const runs = page.locator('[data-history-group="sunspots"] [data-run]');
    await expect.poll(() => runs.count(), { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
    const filed = await runs.count();

    // No: the focus stays on the button that asked. Yes: the run goes, the focus to its group's
    // own Delete, so a long list keeps the user's place.
    await tabTo((stop) => stop.text === 'Delete' && stop.tag === 'button');
    await tabTo((stop) => stop.text === 'Delete' && stop.tag === 'button'); // the first run's
    const answer = (yes: boolean) =>
      page.once('dialog', (dialog) => void (yes ? dialog.accept() : dialog.dismiss()));
    answer(false);
    await page.keyboard.press('Enter');
    await settle(page);
    expect(await runs.count()).toBe(filed);
    expect(await focused()).toMatchObject({ tag: 'button', text: 'Delete' });
    answer(true);
    await page.keyboard.press('Enter');
    await expect.poll(() => runs.count()).toBe(filed - 1);
    await expect.poll(() => focused()).toMatchObject({ tag: 'button', text: 'Delete' });
    expect(await page.evaluate(() => document.activeElement?.closest('[data-history-group]')?.getAttribute('data-history-group'))).toBe('sunspots');

    // The help panel of Settings lists the keys; Escape closes it and the focus returns.
    await tabTo((stop) => stop.tag === 'a' && stop.text === 'Settings', 'Shift+Tab');
    await page.keyboard.press('Enter');
    await tabTo((stop) => stop.text === 'Help');
    await page.keyboard.press('Enter');
    const help = page.locator('[data-help]');
    expect(await help.locator('[data-shortcuts]').innerText()).toMatch(/\/.*keyword field[\s\S]*Ctrl\s*\+\s*Enter[\s\S]*R.*Draft[\s\S]*C.*Copy/);
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    expect((await focused()).text).toBe('Help');
  });
});
