// People and History with thousands of records, in Chromium through the browser host: the
// views render a window of cards, and filtering, sorting, scrolling to the last card,
// removing a person and deleting a run act on the right record. Data arrives through the
// same actions a search uses.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Dialog, Page } from 'playwright-core';
import { callCore, openApp, searchRunRecord, startHarness, type AppPage, type Harness } from './harness';

const PEOPLE = 3000;
const GROUPS = 400;

let harness: Harness;
let app: AppPage;
let page: Page;

const coreCall = (store: string, action: string, ...args: unknown[]) => callCore(page, store, action, ...args);
const nav = (name: string) => page.locator('header nav').getByRole('link', { name, exact: true });
const personCards = () => page.locator('[data-person]');
const groupCards = () => page.locator('[data-history-group]');
const number = (i: number) => String(i).padStart(4, '0');

function acceptNext(): Promise<string> {
  return new Promise((done) => {
    page.once('dialog', (dialog: Dialog) => {
      done(dialog.message());
      void dialog.accept();
    });
  });
}

/** Scrolls to the end of the page until the list stops growing (cards are measured as they come). */
async function scrollToEnd(): Promise<void> {
  let height = -1;
  for (let i = 0; i < 50; i++) {
    const now = await page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      return document.documentElement.scrollHeight;
    });
    if (now === height) return;
    height = now;
    await page.waitForTimeout(100);
  }
}

// Every tenth person has a name in Greek; followers rise with the number, except one.
function profile(i: number) {
  return {
    did: `did:plc:p${number(i)}`,
    handle: `p${number(i)}.bsky.social`,
    displayName: i % 10 === 0 ? `Δάφνη ${number(i)}` : `Person ${number(i)}`,
    description: 'About '.repeat(i % 7),
    postsCount: i,
    followersCount: i === 1234 ? 10_000_000 : i,
    followsCount: 1,
  };
}

beforeAll(async () => {
  harness = await startHarness();
  app = await openApp(harness);
  page = app.page;
  await coreCall('PeopleStore', 'upsertPeople', Array.from({ length: PEOPLE }, (_, i) => profile(i)));
  // "topic 0007" has the most posts, "topic 0000" none, in two runs.
  for (let i = 0; i < GROUPS; i++) {
    await coreCall('HistoryStore', 'addRunToHistory', `topic ${number(i)}`, '',
      searchRunRecord(`run_${i}`, { totalPosts: i === 7 ? 500 : i === 0 ? 0 : 1 }));
    if (i === 0) await coreCall('HistoryStore', 'addRunToHistory', 'topic 0000', '', searchRunRecord('run_extra'));
  }
}, 120_000);

afterAll(async () => {
  await app?.close();
  await harness?.stop();
});

describe('People with thousands of records', () => {
  it('renders a window, filters, sorts, reaches the last card and removes the right person', async () => {
    await nav('People').click();
    await personCards().first().waitFor();
    await page.getByRole('button', { name: 'Analyze' }).click();
    await expect.poll(() => page.locator('[data-people-counts]').innerText()).toBe(`People: ${PEOPLE} | Scored: 0`);
    expect(await personCards().count()).toBeLessThan(100);
    expect(await page.evaluate(() => document.getElementsByTagName('*').length)).toBeLessThan(5000);

    // The filter reaches any person by name, in other scripts too, or by handle.
    const filter = page.getByLabel('Filter by name or handle');
    await filter.fill('ΔΆΦΝΗ 29');
    await expect.poll(() => personCards().evaluateAll((cards) => cards.map((c) => c.getAttribute('data-person'))))
      .toEqual(Array.from({ length: 10 }, (_, i) => `did:plc:p29${i}0`));
    expect(await page.locator('[data-list-matches]').innerText()).toBe('10 people match');
    await filter.fill('@p2999');
    await expect.poll(() => personCards().count()).toBe(1);
    await filter.fill('nobody at all');
    await page.getByText('No one matches "nobody at all"').waitFor();
    await filter.fill('');

    // The core sorts every record: the most followed person leads.
    await page.getByRole('button', { name: 'Popular', exact: true }).click();
    await expect.poll(() => personCards().first().getAttribute('data-person')).toBe('did:plc:p1234');
    await page.getByRole('button', { name: 'Posts', exact: true }).click();
    await expect.poll(() => personCards().first().getAttribute('data-person')).toBe('did:plc:p2999');

    // Scrolled to the end, the last cards are there and the first are not.
    await scrollToEnd();
    const last = page.locator('[data-person="did:plc:p0000"]');
    await last.waitFor();
    expect(await page.locator('[data-person="did:plc:p2999"]').count()).toBe(0);
    expect(await personCards().count()).toBeLessThan(100);

    // Removing the last card removes that person, and only them.
    const question = acceptNext();
    await last.getByRole('button', { name: 'Remove person' }).click();
    expect(await question).toBe('Remove this person?');
    await expect.poll(() => page.locator('[data-people-counts]').innerText()).toBe(`People: ${PEOPLE - 1} | Scored: 0`);
    await expect.poll(() => last.count()).toBe(0);
    // Focus stays on the list, on the card now last.
    await page.locator('[data-person="did:plc:p0001"]').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('[data-person]')?.getAttribute('data-person'))).toBe('did:plc:p0001');
    await filter.fill('p0000');
    await page.getByText('No one matches "p0000"').waitFor();
    await filter.fill('p0001');
    await expect.poll(() => personCards().count()).toBe(1);
    expect(app.errors).toEqual([]);
  });

  it('moves the window along with keyboard focus', async () => {
    await page.getByLabel('Filter by name or handle').fill('');
    await page.evaluate(() => window.scrollTo(0, 0));
    await personCards().first().waitFor();
    const rendered = () =>
      page.evaluate(() => Math.max(...[...document.querySelectorAll('[aria-posinset]')].map((e) => Number(e.getAttribute('aria-posinset')))));
    const before = await rendered();
    await personCards().first().getByRole('button', { name: 'Remove person' }).focus();
    // Three stops a card: the name, the handle and the remove button.
    for (let i = 0; i < 3 * (before + 6); i++) await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => Number(document.activeElement?.closest('[aria-posinset]')?.getAttribute('aria-posinset') ?? 0));
    expect(focused).toBeGreaterThan(before);
    expect(await rendered()).toBeGreaterThan(before);
  });
});

describe('History with hundreds of groups', () => {
  it('renders a window, filters, sorts, reaches the last group and deletes the right run', async () => {
    await nav('History').click();
    await groupCards().first().waitFor();
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe(`Groups: ${GROUPS} | Runs: ${GROUPS + 1}`);
    expect(await groupCards().count()).toBeLessThan(30);

    const filter = page.getByLabel('Filter by keywords');
    await filter.fill('TOPIC 012');
    await expect.poll(() => page.locator('[data-list-matches]').innerText()).toBe('10 groups match');
    await expect.poll(() => groupCards().first().locator('h2').innerText()).toBe('topic 0129');
    await filter.fill('');

    // The core orders every group: by posts, the group without any is last.
    await page.getByRole('button', { name: 'Posts', exact: true }).click();
    await expect.poll(() => groupCards().first().getAttribute('data-history-group')).toBe('topic 0007');
    await scrollToEnd();
    // Deleting one of the last group's runs leaves the other.
    const lastGroup = page.locator('[data-history-group="topic 0000"]');
    await lastGroup.waitFor();
    const question = acceptNext();
    await lastGroup.locator('[data-run="run_extra"]').getByRole('button', { name: 'Delete' }).click();
    expect(await question).toBe('Delete this run?');
    await expect.poll(() => page.locator('[data-history-summary]').innerText()).toBe(`Groups: ${GROUPS} | Runs: ${GROUPS}`);
    await expect.poll(() => lastGroup.locator('[data-run]').count()).toBe(1);
    await expect.poll(() => lastGroup.locator('[data-run="run_0"]').count()).toBe(1);
    // Focus stays in the group.
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('[data-history-group]')?.getAttribute('data-history-group'))).toBe('topic 0000');

    // Another order is another list: it shows from its top, not from where the last one was.
    await page.getByRole('button', { name: 'Updated', exact: true }).click();
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBeLessThan(1000);
    await expect.poll(() => groupCards().first().isVisible()).toBe(true);
    expect(app.errors).toEqual([]);
  });
});
