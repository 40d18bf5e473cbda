// The History and People views in Chromium through the browser host, with the fake Ollama
// server: runs filed and shown with their figures, sorting, the questions, scoring in a batch,
// the cards' figures, and a group's trend chart. Data arrives through the same actions a search uses.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Dialog, Page } from 'playwright-core';
import { artifactsDir, callCore, openApp, searchRunRecord, startHarness, type AppPage, type Harness } from './harness';

let harness: Harness;
let app: AppPage;
let page: Page;

const coreCall = (store: string, action: string, ...args: unknown[]) => callCore(page, store, action, ...args);

/** Answers the next modal question; gives its text. */
function answerNext(accept: boolean): Promise<string> {
  return new Promise((done) => {
    page.once('dialog', (dialog: Dialog) => {
      done(dialog.message());
      void (accept ? dialog.accept() : dialog.dismiss());
    });
  });
}

function profile(name: string, counts: [number, number, number], extra: Record<string, unknown> = {}) {
  return {
    did: `did:plc:${name}`,
    handle: `${name}.bsky.social`,
    displayName: `Person ${name}`,
    description: `About ${name}`,
    postsCount: counts[0],
    followersCount: counts[1],
    followsCount: counts[2],
    ...extra,
  };
}

const nav = (name: string) => page.locator('header nav').getByRole('link', { name, exact: true });
const groupCards = () => page.locator('[data-history-group]');
const personCards = () => page.locator('[data-person]');

beforeAll(async () => {
  harness = await startHarness();
  app = await openApp(harness);
  page = app.page;
});

afterAll(async () => {
  await app?.close();
  await harness?.stop();
});

describe('History view', () => {
  it('shows filed runs with their figures, sorts them and deletes through the questions', async () => {
    await nav('History').click();
    await page.getByText('No search history yet').waitFor();
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe('Groups: 0 | Runs: 0');

    // Bluesky is filed last, so it leads the default order while it has the lower score and
    // fewer posts: each order below moves it.
    await coreCall('HistoryStore', 'addRunToHistory', 'Rust Lang', 'compilers and tools',
      searchRunRecord('run_1', { totalPosts: 1, totalRelevanceScore: 90, totalLikes: 5, relevantCount: 1, authorDids: ['did:a'] }));
    await coreCall('HistoryStore', 'addRunToHistory', '  rust lang ', 'second context',
      searchRunRecord('run_3', { totalPosts: 1, totalRelevanceScore: 75, spamCount: 0, authorDids: ['did:a', 'did:b'] }));
    await coreCall('HistoryStore', 'addRunToHistory', 'Bluesky', '',
      searchRunRecord('run_2', { totalPosts: 1, totalRelevanceScore: 10, spamCount: 1 }));
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe('Groups: 2 | Runs: 3');

    // Newest update first; keywords as first given, summary from the latest run.
    const titles = () => groupCards().locator('h2').allInnerTexts();
    await expect.poll(titles).toEqual(['Bluesky', 'Rust Lang']);
    const rust = page.locator('[data-history-group="rust lang"]');
    await expect.poll(() => rust.locator('h2').innerText()).toBe('Rust Lang');
    await expect.poll(() => rust.innerText()).toContain('second context');
    const figures = (await rust.locator('[data-stats="main"]').innerText()).split(/\s+/);
    expect(figures).toEqual(['2', 'Posts', '83%', 'Relevance', '0', 'Spam', '2', 'Authors']);
    expect((await rust.locator('[data-stats="engagement"]').innerText()).split(/\s+/)).toEqual([
      '2.5', 'Likes', '0.0', 'Reposts', '0.0', 'Replies',
    ]);
    await expect.poll(() => rust.getByText('Runs (2)').count()).toBe(1);
    const rows = rust.locator('[data-run]');
    await expect.poll(() => rows.first().getAttribute('data-run')).toBe('run_3');
    await expect.poll(() => rows.nth(1).innerText()).toContain('1 posts | 0 spam | 1 relevant');
    const shown = await rows.first().locator('p').first().innerText();
    const local = await page.evaluate(() => {
      const date = new Date('2026-03-04T05:06:07.000Z');
      return `${date.toLocaleDateString()} ${date.toLocaleTimeString()}`;
    });
    expect(shown).toBe(local);

    // Sorting works on a copy: "Score" puts the higher average first, "Posts" the larger group.
    await page.getByRole('button', { name: 'Score', exact: true }).click();
    await expect.poll(titles).toEqual(['Rust Lang', 'Bluesky']);
    await page.getByRole('button', { name: 'Recent', exact: true }).click();
    await expect.poll(titles).toEqual(['Bluesky', 'Rust Lang']);
    await page.getByRole('button', { name: 'Posts', exact: true }).click();
    await expect.poll(titles).toEqual(['Rust Lang', 'Bluesky']);
    await expect.poll(() => page.getByRole('button', { name: 'Posts', exact: true }).getAttribute('aria-pressed')).toBe('true');

    // Declining a question changes nothing.
    let question = answerNext(false);
    await rows.nth(1).getByRole('button', { name: 'Delete' }).click();
    expect(await question).toBe('Delete this run?');
    question = answerNext(false);
    await groupCards().nth(1).getByRole('button', { name: 'Delete', exact: true }).first().click();
    expect(await question).toBe('Delete this search group and all its runs?');
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe('Groups: 2 | Runs: 3');

    // Accepting deletes: a run, then the other group whole.
    question = answerNext(true);
    await rows.nth(1).getByRole('button', { name: 'Delete' }).click();
    await question;
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe('Groups: 2 | Runs: 2');
    question = answerNext(true);
    await page.locator('[data-history-group="bluesky"]').getByRole('button', { name: 'Delete', exact: true }).first().click();
    await question;
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe('Groups: 1 | Runs: 1');

    // The view reloads the history when it opens: a group stored behind the store's back (as
    // by the program in another window) shows once the view opens again.
    await nav('People').click();
    const stored = {
      id: 'stored elsewhere',
      keywords: 'Stored elsewhere',
      postSummary: '',
      runs: [searchRunRecord('run_9', { totalPosts: 4 })],
      firstRan: '2026-03-04T05:06:07.000Z',
      lastUpdated: '2026-03-04T05:06:07.000Z',
    };
    execFileSync('sqlite3', [
      join(harness.host.dataDir, 'quorvane-tarnel.sqlite3'),
      `INSERT INTO history (id, record) VALUES ('stored elsewhere', '${JSON.stringify(stored)}')`,
    ]);
    await nav('History').click();
    await expect.poll(() => page.locator('[data-history-group="stored elsewhere"]').count()).toBe(1);
    await expect.poll(() => groupCards().count()).toBe(2);
    await expect.poll(() => page.getByRole('button', { name: 'Recent', exact: true }).getAttribute('aria-pressed')).toBe('true');

    // Re-run reloads the page at the Search view, which searches the group's keywords again and
    // files that run into the group: the list moves and grows when it lands, so the next test
    // waits for it here.
    const rerunGroup = page.locator(`[data-history-group="${await groupCards().first().getAttribute('data-history-group')}"]`);
    const rerunKeywords = await rerunGroup.locator('h2').innerText();
    await page.evaluate(() => ((window as unknown as { beforeRerun: boolean }).beforeRerun = true));
    await rerunGroup.getByRole('button', { name: 'Re-run' }).click();
    await page.getByRole('heading', { name: 'Search & Discover', level: 1 }).waitFor();
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { beforeRerun?: boolean }).beforeRerun))
      .toBeUndefined();
    await expect.poll(() => page.getByLabel('Keywords').inputValue()).toBe(rerunKeywords);
    await nav('History').click();
    await expect.poll(() => rerunGroup.locator('[data-run]').count(), { timeout: 20_000 }).toBe(2);
  });

  it('charts the trend of a group of several runs, in both themes, and none for a single run', async () => {
    await nav('History').click();
    // Filed oldest first, so the store holds them newest first.
    const runs: [string, Record<string, unknown>][] = [
      ['2026-12-12T12:00:00.000Z', { totalPosts: 20, postsScoredForRelevance: 20, relevantCount: 8, spamCount: 2 }],
      // Found but not rated: a gap in the share lines, not 0 %.
      ['2026-12-13T12:00:00.000Z', { totalPosts: 6 }],
      [
        '2026-12-15T12:00:00.000Z',
        // A post time offers the only-new re-run, whose button must fit a narrow card too.
        { totalPosts: 35, postsScoredForRelevance: 20, relevantCount: 11, spamCount: 1, lastPostDate: '2026-12-15T11:00:00.000Z' },
      ],
    ];
    for (const [index, [date, fields]] of runs.entries()) {
      await coreCall('HistoryStore', 'addRunToHistory', 'Trend Topic', '', searchRunRecord(`run_t${index}`, { date, ...fields }));
    }
    await coreCall('HistoryStore', 'addRunToHistory', 'Lone Topic', '', searchRunRecord('run_lone', { totalPosts: 4 }));
    const trendGroup = page.locator('[data-history-group="trend topic"]');
    const chart = trendGroup.locator('[data-trend]');
    await expect.poll(() => chart.locator('[data-trend-point]').count()).toBe(3);
    await expect.poll(() => page.locator('[data-history-group="lone topic"]').count()).toBe(1);
    await expect.poll(() => page.locator('[data-history-group="lone topic"] [data-trend]').count()).toBe(0);

    const image = chart.getByRole('img');
    await expect.poll(() => image.getAttribute('aria-label')).toBe(
      'Chart of posts found, relevant share and spam share over 3 runs',
    );
    const days = await page.evaluate(() =>
      ['2026-12-12T12:00:00.000Z', '2026-12-15T12:00:00.000Z'].map((iso) =>
        new Date(iso).toLocaleDateString(undefined, { day: 'numeric', month: 'short' }),
      ),
    );
    await expect.poll(() => chart.locator('[data-trend-summary]').innerText()).toBe(
      `3 runs from ${days[0]} to ${days[1]}: posts found 20 → 35, relevant 40% → 55%, spam 10% → 5%`,
    );
    // Oldest on the left; each point names its figures.
    const titles = await chart.locator('[data-trend-point] title').allTextContents();
    expect(titles.map((title) => title.split(': ')[1])).toEqual([
      '20 posts found, relevant 40%, spam 10%',
      '6 posts found, not rated',
      '35 posts found, relevant 55%, spam 5%',
    ]);
    await expect.poll(() => chart.locator('[data-share-line="relevant"]').count()).toBe(2);
    await expect.poll(() => chart.locator('[data-trend-point]').nth(1).locator('circle').count()).toBe(1);

    // The chart fits its card on narrow and wide windows; the line colours follow the theme.
    const strokes = new Set<string>();
    for (const [width, height] of [[390, 844], [1400, 900]] as const) {
      await page.setViewportSize({ width, height });
      for (const theme of ['light', 'dark']) {
        await page.evaluate((dark) => document.documentElement.classList.toggle('dark', dark), theme === 'dark');
        expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(width);
        // The list measures its cards again at another width, and a card near the edge of what
        // it renders may leave and come back meanwhile: measure both once both are there.
        await trendGroup.scrollIntoViewIfNeeded();
        let boxes: Awaited<ReturnType<typeof image.boundingBox>>[] = [];
        await expect
          .poll(async () => {
            boxes = await Promise.all([image.boundingBox(), trendGroup.boundingBox()]);
            return boxes.every((box) => box !== null);
          })
          .toBe(true);
        const [chartBox, cardBox] = boxes;
        expect(chartBox!.width).toBeGreaterThan(200);
        expect(chartBox!.x + chartBox!.width).toBeLessThanOrEqual(cardBox!.x + cardBox!.width);
        strokes.add(await chart.locator('polyline').first().evaluate((line) => getComputedStyle(line).stroke));
        mkdirSync(artifactsDir, { recursive: true });
        await trendGroup.screenshot({ path: join(artifactsDir, `history-trend-${width}-${theme}.png`) });
      }
    }
    expect([...strokes], "the line colours seen").toHaveLength(2);
    await page.evaluate(() => document.documentElement.classList.remove('dark'));
  });
});

describe('People view', () => {
  it('shows people, scores them in a batch with progress, sorts, resets and removes', async () => {
    const ollama = harness.fakes.ollama!;
    // Each rating takes a moment, so the progress panel can be seen.
    await fetch(`${ollama.url}/__script`, {
      method: 'POST',
      body: JSON.stringify([
        { match: 'Handle: @big.bsky.social', repeat: true, text: '90', pauseMs: 150 },
        { match: 'Handle: @', repeat: true, text: '40', pauseMs: 150 },
      ]),
    });
    const port = Number(new URL(ollama.url).port);
    await coreCall('SettingsStore', 'set', 'ollamaHost', '127.0.0.1');
    await coreCall('SettingsStore', 'set', 'ollamaPort', port);
    await coreCall('SettingsStore', 'set', 'scoringModel', 'tiny');
    await coreCall('SettingsStore', 'set', 'authorBio', 'I write about compilers');
    await coreCall('SettingsStore', 'saveAppSettings');
    await coreCall('OllamaService', 'testConnection');

    await nav('People').click();
    await page.getByText('No people yet').waitFor();
    await coreCall('PeopleStore', 'upsertPeople', [
      profile('small', [999, 1000, 15300]),
      profile('big', [2500000, 999, 0], { description: '' }),
      profile('', [1, 2, 3], { did: 'did:plc:nohandle', handle: '', displayName: 'No Handle' }),
    ]);
    await expect.poll(() => personCards().count()).toBe(3);

    const small = page.locator('[data-person="did:plc:small"]');
    expect((await small.locator('.grid p').allInnerTexts())).toEqual(['999', 'Posts', '1.0K', 'Followers', '15.3K', 'Following']);
    const big = page.locator('[data-person="did:plc:big"]');
    expect((await big.locator('.grid p').allInnerTexts()).slice(0, 3)).toEqual(['2.5M', 'Posts', '999']);
    await expect.poll(() => page.locator('[data-person="did:plc:nohandle"] .avatar-person').innerText()).toBe('U');
    await expect.poll(() => small.locator('.avatar-person').innerText()).toBe('S');
    await expect.poll(() => small.getByRole('link').first().getAttribute('href')).toMatch(/\/profile\/small\.bsky\.social$/);

    // Help panel.
    await page.getByRole('button', { name: 'Help' }).click();
    await page.getByText('Help & Tips').waitFor();
    await page.getByRole('button', { name: 'Close help' }).click();
    await expect.poll(() => page.getByText('Help & Tips').count()).toBe(0);

    // Scoring panel and the batch.
    await page.getByRole('button', { name: 'Analyze' }).click();
    const scoreAll = page.getByRole('button', { name: 'Score All for Compatibility' });
    const reset = page.getByRole('button', { name: 'Reset Scores' });
    await expect.poll(() => scoreAll.isEnabled()).toBe(true);
    await expect.poll(() => reset.isDisabled()).toBe(true);
    await expect.poll(() => page.locator('[data-people-counts]').innerText()).toBe('People: 3 | Scored: 0');
    await scoreAll.click();
    const progress = page.locator('[data-batch-progress]');
    await progress.waitFor();
    await expect.poll(() => progress.innerText()).toContain('Scoring People for Compatibility');
    await expect.poll(() => progress.innerText()).toMatch(/[0-3] \/ 3/);
    await expect.poll(() => scoreAll.isDisabled()).toBe(true); // a second start is not offered
    await progress.waitFor({ state: 'detached' });
    await expect.poll(() => page.locator('[data-people-counts]').innerText()).toBe('People: 3 | Scored: 3');

    // Rated people come first, with their compatibility row.
    await expect.poll(() => personCards().first().getAttribute('data-person')).toBe('did:plc:big');
    await expect.poll(() => big.locator('[data-compatibility]').innerText()).toContain('90%');

    // Sorting by followers, then back by score.
    await page.getByRole('button', { name: 'Popular', exact: true }).click();
    await expect.poll(() => personCards().first().getAttribute('data-person')).toBe('did:plc:small');
    await page.getByRole('button', { name: 'Score', exact: true }).click();
    await expect.poll(() => personCards().first().getAttribute('data-person')).toBe('did:plc:big');

    // Reset without a question.
    await reset.click();
    await expect.poll(() => page.locator('[data-people-counts]').innerText()).toBe('People: 3 | Scored: 0');
    await expect.poll(() => page.locator('[data-compatibility]').count()).toBe(0);
    await expect.poll(() => reset.isDisabled()).toBe(true);

    // Removing asks first; declining keeps the person.
    let question = answerNext(false);
    await small.getByRole('button', { name: 'Remove person' }).click();
    expect(await question).toBe('Remove this person?');
    await expect.poll(() => personCards().count()).toBe(3);
    question = answerNext(true);
    await small.getByRole('button', { name: 'Remove person' }).click();
    await question;
    await expect.poll(() => personCards().count()).toBe(2);
    expect(app.errors).toEqual([]);
  });
});
