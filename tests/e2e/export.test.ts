// Exports of the History and People views in Chromium through the browser host: each file is
// read back through the browser's download and compared with what the view shows. The CSV is
// read with a reader of its own here, so a fault in the core's writer cannot hide itself.
import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  callCore,
  openApp,
  parseCsv,
  savedExport,
  searchRunRecord,
  startHarness,
  type AppPage,
  type Harness,
} from './harness';

let harness: Harness;
let app: AppPage;
let page: Page;

const coreCall = (store: string, action: string, ...args: unknown[]) => callCore(page, store, action, ...args);
const searchRun = (runId: string, fields: Record<string, unknown>) =>
  searchRunRecord(runId, {
    totalPosts: 2,
    relevantCount: 1,
    totalRelevanceScore: 120,
    postsScoredForRelevance: 2,
    totalLikes: 4,
    totalReposts: 1,
    authorDids: ['did:plc:a'],
    ...fields,
  });

const nav = (name: string) => page.locator('header nav').getByRole('link', { name, exact: true });
const exportButton = (what: string, label: string) =>
  page.locator(`[data-export="${what}"]`).getByRole('button', { name: label });

beforeAll(async () => {
  harness = await startHarness();
  app = await openApp(harness);
  page = app.page;
});

afterAll(async () => {
  await app?.close();
  await harness?.stop();
});

describe('History export', () => {
  it('saves one CSV row per run and the groups whole as JSON', async () => {
    await nav('History').click();
    await page.getByText('No search history yet').waitFor();
    await expect.poll(() => exportButton('history', 'Export CSV').isDisabled()).toBe(true);
    await expect.poll(() => exportButton('history', 'Export JSON').isDisabled()).toBe(true);

    await coreCall('HistoryStore', 'addRunToHistory', '=SUM(A1), 東京', 'ctx "one"',
      searchRun('run_1', {
        firstPostDate: '2026-03-01T00:00:00.000Z',
        lastPostDate: '2026-03-02T00:00:00.000Z',
        filters: { since: '2026-02-01', author: 'ann.test', tags: ['sun', 'moon'], sort: 'top' },
      }));
    await coreCall('HistoryStore', 'addRunToHistory', 'مرحبا 🚀', '', searchRun('run_2', { totalPosts: 7 }));
    await coreCall('HistoryStore', 'addRunToHistory', '=sum(a1), 東京', 'ctx "two"', searchRun('run_3', { spamCount: 1 }));
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe('Groups: 2 | Runs: 3');

    const csv = await savedExport(page, exportButton('history', 'Export CSV'));
    expect(csv.fileName).toMatch(/^tarnel-history-\d{8}T\d{6}Z\.csv$/);
    const [header, ...rows] = parseCsv(csv.text);
    expect(header).toEqual([
      'groupId', 'keywords', 'runId', 'date', 'totalPosts', 'relevantCount', 'spamCount',
      'totalRelevanceScore', 'postsScoredForRelevance', 'totalLikes', 'totalReposts', 'totalReplies',
      'authorCount', 'firstPostDate', 'lastPostDate',
      'since', 'until', 'author', 'mentions', 'lang', 'domain', 'tags', 'sort',
    ]);
    // As the view lists them: each group's runs under its title.
    const shown: string[][] = [];
    for (const card of await page.locator('[data-history-group]').all()) {
      const title = await card.locator('h2').innerText();
      for (const run of await card.locator('[data-run]').all())
        shown.push([title, (await run.getAttribute('data-run'))!]);
    }
    expect(rows.map((row) => [row[1]!.replace(/^'/, ''), row[2]])).toEqual(shown);
    const first = rows.find((row) => row[2] === 'run_1')!;
    expect(first[1]).toBe("'=SUM(A1), 東京"); // never a formula in a spreadsheet
    expect(first.slice(3)).toEqual([
      '2026-03-04T05:06:07.000Z', '2', '1', '0', '120', '2', '4', '1', '0', '1',
      '2026-03-01T00:00:00.000Z', '2026-03-02T00:00:00.000Z',
      '2026-02-01', '', 'ann.test', '', '', '', '#sun #moon', 'top',
    ]);
    const second = rows.find((row) => row[2] === 'run_2')!;
    expect(second.slice(1, 5)).toEqual(['مرحبا 🚀', 'run_2', '2026-03-04T05:06:07.000Z', '7']);
    expect(second.slice(15)).toEqual(['', '', '', '', '', '', '', 'latest']);

    const json = await savedExport(page, exportButton('history', 'Export JSON'));
    expect(json.fileName).toMatch(/^tarnel-history-\d{8}T\d{6}Z\.json$/);
    const document = JSON.parse(json.text) as { exportedAt: string; historyGroups: { keywords: string; postSummary: string; runs: { runId: string }[] }[] };
    expect(document.exportedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(document.historyGroups.map((group) => group.keywords)).toEqual(['=SUM(A1), 東京', 'مرحبا 🚀']);
    expect(document.historyGroups[0]!.postSummary).toBe('ctx "two"');
    expect(document.historyGroups[0]!.runs.map((run) => run.runId)).toEqual(['run_3', 'run_1']);
    expect(app.errors).toEqual([]);
  });
});

describe('People export', () => {
  it('saves the tracked people as CSV and JSON in the order the view shows', async () => {
    await nav('People').click();
    await page.getByText('No people yet').waitFor();
    await expect.poll(() => exportButton('people', 'Export CSV').isDisabled()).toBe(true);

    await coreCall('PeopleStore', 'upsertPeople', [
      { did: 'did:plc:one', handle: 'one.test', displayName: 'محمد 🚀', description: '@everyone\n"hi", there',
        followersCount: 1500, followsCount: 3, postsCount: 42 },
      { did: 'did:plc:two', handle: 'two.test', displayName: '山田', description: '-minus' },
    ]);
    await expect.poll(() => page.locator('[data-person]').count()).toBe(2);
    const order = await page.locator('[data-person]').evaluateAll((cards) => cards.map((card) => card.getAttribute('data-person')));

    const csv = await savedExport(page, exportButton('people', 'Export CSV'));
    expect(csv.fileName).toMatch(/^tarnel-people-\d{8}T\d{6}Z\.csv$/);
    const [header, ...rows] = parseCsv(csv.text);
    expect(header).toEqual([
      'did', 'handle', 'displayName', 'description', 'followersCount', 'followsCount', 'postsCount',
      'compatibilityScore', 'firstSeenAt', 'lastUpdatedAt', 'profileUrl', 'compatibilityReason',
    ]);
    expect(rows.map((row) => row[0])).toEqual(order);
    const one = rows.find((row) => row[0] === 'did:plc:one')!;
    expect(one.slice(1, 8)).toEqual(['one.test', 'محمد 🚀', "'@everyone\n\"hi\", there", '1500', '3', '42', '']);
    expect(one[8]).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(one[10]).toMatch(/\/profile\/one\.test$/);
    expect(rows.find((row) => row[0] === 'did:plc:two')!.slice(2, 5)).toEqual(['山田', "'-minus", '0']);

    const json = await savedExport(page, exportButton('people', 'Export JSON'));
    expect(json.fileName).toMatch(/^tarnel-people-\d{8}T\d{6}Z\.json$/);
    const people = (JSON.parse(json.text) as { people: { did: string; displayName: string; description: string }[] }).people;
    expect(people.map((person) => person.did)).toEqual(order);
    expect(people.find((person) => person.did === 'did:plc:one')).toMatchObject({
      displayName: 'محمد 🚀',
      description: '@everyone\n"hi", there',
    });
    expect(app.errors).toEqual([]);
  });
});

// A file of some megabytes comes from the core in bounded parts and is saved whole.
it('saves thousands of people whole', async () => {
  const profiles = Array.from({ length: 2500 }, (_, i) => ({
    did: `did:plc:many${i}`,
    handle: `many${i}.test`,
    displayName: `東京 ${i} 🚀`,
    description: `${'Writes about the sun and the moon. '.repeat(7)}${i}`,
    followersCount: i,
  }));
  for (let i = 0; i < profiles.length; i += 1000)
    await coreCall('PeopleStore', 'upsertPeople', profiles.slice(i, i + 1000));
  await nav('People').click();
  const csv = await savedExport(page, exportButton('people', 'Export CSV'));
  expect(csv.text.length).toBeGreaterThan(8 * 64 * 1024); // many parts
  const rows = parseCsv(csv.text).slice(1);
  expect(rows.length).toBe(2502);
  expect(new Set(rows.map((row) => row[0])).size).toBe(2502);
  expect(rows.find((row) => row[0] === 'did:plc:many2499')!.slice(1, 3)).toEqual(['many2499.test', '東京 2499 🚀']);
  expect(app.errors).toEqual([]);
});

// The download is read as bytes: the CSV must start with the UTF-8 BOM.
it('writes the CSV as UTF-8 with a BOM and CRLF line ends', async () => {
  await nav('People').click();
  const csv = await savedExport(page, exportButton('people', 'Export CSV'));
  const bytes = readFileSync(csv.path);
  expect([...bytes.subarray(0, 3)]).toEqual([0xef, 0xbb, 0xbf]);
  expect(bytes.toString('utf8')).toContain('山田');
  expect(csv.text.split('\r\n').at(-1)).toBe('');
});
