#!/usr/bin/env node
// The views with a year of data beside an empty folder, in Debian's Chromium through the
// browser host: start to the Search view, People and History shown after their tab is
// pressed (with the page's DOM elements and JavaScript heap), and People scrolled from top to
// bottom. The two folders take turns; every step has a time limit and a step that passes it
// is reported as a time-out. See bench/README.md for what each figure means.
//
//   node bench/views/views_bench.mjs --year /tmp/year [--runs 3] [--build-dir build/ci]
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
// playwright-core as the end-to-end tests install it (scripts/install-deps.sh).
const { chromium } = createRequire(join(repoRoot, 'tests/e2e/package.json'))('playwright-core');

const usage = `usage: node bench/views/views_bench.mjs --year DIR [options]
  --year DIR         data folder to measure (bench/make_year.py makes one); copied for each run
  --runs K           measured runs per folder, taking turns (default 3)
  --warmup N         uncounted runs over the empty folder first (default 1)
  --build-dir DIR    where quorvane-tarnel-browser is built (default build/ci)
  --limit-s S        time limit of each step in seconds (default 120)
  --settle-ms MS     wait after a view is shown before counting DOM and heap (default 1000)
  --scroll-step F    viewports scrolled per animation frame (default 1)
  --viewport WxH     the page's size (default 1400x900: the header's navigation)
  --json FILE        also write every figure as JSON
  --verbose          print each step as it ends`;

const { values: opts } = parseArgs({
  options: {
    year: { type: 'string' },
    runs: { type: 'string', default: '3' },
    warmup: { type: 'string', default: '1' },
    'build-dir': { type: 'string', default: 'build/ci' },
    'limit-s': { type: 'string', default: '120' },
    'settle-ms': { type: 'string', default: '1000' },
    'scroll-step': { type: 'string', default: '1' },
    viewport: { type: 'string', default: '1400x900' },
    json: { type: 'string' },
    verbose: { type: 'boolean', default: false },
    help: { type: 'boolean', default: false },
  },
});
if (opts.help || !opts.year) {
  console.log(usage);
  process.exit(opts.help ? 0 : 2);
}
const runs = Number(opts.runs);
const warmup = Number(opts.warmup);
const limitMs = Number(opts['limit-s']) * 1000;
const settleMs = Number(opts['settle-ms']);
const scrollStep = Number(opts['scroll-step']);
const [width, height] = opts.viewport.split('x').map(Number);
for (const [name, value] of Object.entries({ runs, warmup, limitMs, settleMs, scrollStep, width, height }))
  if (!Number.isFinite(value) || value < 0) throw new Error(`--${name}: not a number`);
const hostProgram = resolve(repoRoot, opts['build-dir'], 'src/browser/quorvane-tarnel-browser');
const yearDir = resolve(opts.year);

// What "shown" means, as the views mark it (web/src/views/*.svelte).
const SEARCH_HEADING = 'Search & Discover';
const PEOPLE = { tab: 'People', card: '[data-people-grid] [data-person]', empty: '[data-people-empty]' };
const HISTORY = { tab: 'History', card: '[data-history-group]', empty: '[data-history-empty]' };

class TimeOut extends Error {}

function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new TimeOut(`${what}: no result within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A loopback port where every connection is reset: services the views never need fail at once.
function refusingServer() {
  return new Promise((done, fail) => {
    const server = createServer((socket) => socket.resetAndDestroy());
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => done(server));
  });
}

const live = new Set(); // host processes still running, for the cleanup on a signal
const folders = new Set(); // data folders not yet removed, likewise
let stopping = false; // a signal came: the run in progress ends without reporting

function startHost(dataDir, nowhere) {
  const child = spawn(
    hostProgram,
    ['--port', '0', '--data-dir', dataDir, '--bluesky-url', nowhere, '--bluesky-app-url', nowhere,
      '--proxy-url', nowhere, '--ollama-url', nowhere],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  live.add(child);
  child.once('exit', () => live.delete(child));
  const log = [];
  createInterface({ input: child.stderr }).on('line', (line) => log.push(line));
  const url = new Promise((done, fail) => {
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`the host exited with ${code}:\n${log.join('\n')}`)));
    createInterface({ input: child.stdout }).once('line', (line) => done(line.trim()));
  });
  return { child, url, log };
}

async function stopHost(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((done) => child.once('exit', done));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

// In the page: true once the view shows what its folder holds, laid out: its first card, or
// for the empty folder its empty state (a view that shows its empty state while the year's
// records are still on their way is not yet shown).
function viewShown({ card, empty, expectCards }) {
  const element = document.querySelector(expectCards ? card : empty);
  return !!element && element.getBoundingClientRect().height > 0;
}

function searchShown(heading) {
  if (document.documentElement.dataset.bridge !== 'ready') return false;
  return [...document.querySelectorAll('h1')].some(
    (h) => h.textContent.trim() === heading && h.getBoundingClientRect().height > 0,
  );
}

// In the page from its first script on: the end of the latest animation frame that took over
// 25 ms, as epoch milliseconds (the page's work shows as long frames).
function watchLongFrames() {
  window.__benchLastLongFrame = 0;
  let last;
  const tick = (time) => {
    if (last !== undefined && time - last > 25) window.__benchLastLongFrame = performance.timeOrigin + time;
    last = time;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// In the page: the intervals of `frames` animation frames.
function idleFrames(frames) {
  return new Promise((done) => {
    const stamps = [];
    const tick = (time) => {
      stamps.push(time);
      if (stamps.length > frames) done(stamps);
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// CPU time of a process and all its threads so far, in clock ticks (1/100 s).
function cpuTicks(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// Waits until the start-up's work is over: for `calmMs` neither the page drew a long frame nor
// the host used more than 2 ticks of CPU in 100 ms. Gives when that calm began (epoch ms).
async function startUpSettled(page, pid, calmMs = 1000) {
  const epoch = () => performance.timeOrigin + performance.now();
  let busyUntil = epoch();
  const ticks = [[epoch(), cpuTicks(pid)]];
  for (;;) {
    await sleep(100);
    const now = epoch();
    ticks.push([now, cpuTicks(pid)]);
    const earlier = ticks.find(([time]) => time >= now - 110);
    if (ticks.at(-1)[1] - earlier[1] > 2) busyUntil = now;
    busyUntil = Math.max(busyUntil, await page.evaluate(() => window.__benchLastLongFrame));
    if (epoch() - busyUntil >= calmMs) return busyUntil;
  }
}

// In the page: scrolls the list's scroller (its nearest scrolling ancestor, or the document)
// from the top to the end, `step` viewports per animation frame, noting each frame's time.
// Done when the end has held for 5 frames (a list that loads its window late may grow).
function scrollToEnd({ selector, step, limitMs }) {
  let scroller = document.querySelector(selector);
  while (scroller && scroller !== document.body) {
    const style = getComputedStyle(scroller);
    if (/(auto|scroll)/.test(style.overflowY) && scroller.scrollHeight > scroller.clientHeight) break;
    scroller = scroller.parentElement;
  }
  if (!scroller || scroller === document.body) scroller = document.scrollingElement;
  scroller.scrollTop = 0;
  return new Promise((done) => {
    const stamps = [];
    let atEnd = 0;
    const tick = (time) => {
      stamps.push(time);
      window.__benchScroll = { frames: stamps.length, scrollTop: scroller.scrollTop, scrollHeight: scroller.scrollHeight };
      const end = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1;
      atEnd = end ? atEnd + 1 : 0;
      if (atEnd >= 5 || time - stamps[0] > limitMs) {
        done({ stamps, reachedEnd: atEnd >= 5, scrollTop: scroller.scrollTop, scrollHeight: scroller.scrollHeight });
        return;
      }
      scroller.scrollBy(0, scroller.clientHeight * step);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(() => requestAnimationFrame(tick));
  });
}

const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const intervals = (stamps) => stamps.slice(1).map((time, i) => time - stamps[i]);

// A frame interval over 1.5 idle intervals dropped round(interval / idle) - 1 frames.
function droppedFrames(stamps, idleInterval) {
  let dropped = 0;
  const gaps = intervals(stamps);
  for (const gap of gaps) if (gap > 1.5 * idleInterval) dropped += Math.max(1, Math.round(gap / idleInterval) - 1);
  return {
    frames: gaps.length,
    dropped,
    droppedShare: gaps.length ? dropped / (gaps.length + dropped) : 0,
    longestFrameMs: gaps.length ? Math.max(...gaps) : 0,
    durationMs: stamps.length ? stamps.at(-1) - stamps[0] : 0,
  };
}

async function pressTab(page, label) {
  for (const nav of ['header nav', '[data-bottom-nav]']) {
    const link = page.locator(nav).getByRole('link', { name: label, exact: true });
    if (await link.isVisible()) return link.boundingBox();
  }
  throw new Error(`no visible navigation link "${label}"`);
}

async function heapMiB(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return usedSize / 2 ** 20;
}

// Measures one view: press its tab, wait until it is shown, then count DOM and heap.
async function measureView(page, cdp, view, expectCards) {
  const box = await withLimit(pressTab(page, view.tab), limitMs, `finding the ${view.tab} tab`);
  const shown = page.waitForFunction(viewShown, { ...view, expectCards }, { polling: 'raf', timeout: 0 });
  shown.catch(() => {});
  const start = performance.now();
  page.mouse.click(box.x + box.width / 2, box.y + box.height / 2).catch(() => {});
  await withLimit(shown, limitMs, `${view.tab} shown`);
  const shownMs = performance.now() - start;
  await sleep(settleMs);
  const domElements = await withLimit(
    page.evaluate(() => document.getElementsByTagName('*').length), limitMs, `${view.tab} DOM count`);
  const heap = await withLimit(heapMiB(cdp), limitMs, `${view.tab} heap`);
  return { shownMs, domElements, heapMiB: heap };
}

async function textOf(page, selector) {
  return withLimit(page.locator(selector).first().innerText({ timeout: 0 }), 10_000, selector).catch(() => null);
}

// One start of the host over a copy of `source` (or an empty folder), through every step.
async function measureRun(browser, nowhere, source) {
  const dataDir = mkdtempSync(join(tmpdir(), 'tarnel-views-'));
  folders.add(dataDir);
  if (source) cpSync(source, dataDir, { recursive: true });
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(watchLongFrames);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  const result = { steps: {} };
  const step = async (name, work) => {
    if (result.failed) return;
    try {
      result.steps[name] = await work();
      if (opts.verbose) console.error(`  ${name}: ${JSON.stringify(result.steps[name])}`);
    } catch (error) {
      if (stopping) throw error;
      result.failed = { step: name, timeout: error instanceof TimeOut, message: error.message };
      console.error(`  ${name}: ${error.message}`);
    }
  };
  const started = performance.now();
  const host = startHost(dataDir, nowhere);
  try {
    await step('start', async () => {
      const url = await withLimit(host.url, limitMs, 'the host printed no address');
      const shown = page.waitForFunction(searchShown, SEARCH_HEADING, { polling: 'raf', timeout: 0 });
      shown.catch(() => {});
      await withLimit(page.goto(url, { waitUntil: 'commit', timeout: 0 }).then(() => shown), limitMs, 'Search shown');
      return { shownMs: performance.now() - started };
    });
    await step('settled', async () => {
      const calmFrom = await withLimit(startUpSettled(page, host.child.pid), limitMs, 'start-up settled');
      const settledMs = Math.max(calmFrom - performance.timeOrigin - started, result.steps.start.shownMs);
      const stamps = await withLimit(page.evaluate(idleFrames, 30), limitMs, 'idle frames');
      return { settledMs, frameIntervalMs: median(intervals(stamps)) };
    });
    await step('people', () => measureView(page, cdp, PEOPLE, !!source));
    await step('peopleScroll', async () => {
      if (!source) return null;
      const scrolled = await withLimit(
        page.evaluate(scrollToEnd, { selector: PEOPLE.card, step: scrollStep, limitMs }),
        limitMs + 10_000, 'People scroll').catch(async (error) => {
        const progress = await withLimit(page.evaluate(() => window.__benchScroll), 5000, 'progress').catch(() => null);
        error.message += `; progress: ${JSON.stringify(progress)}`;
        throw error;
      });
      const figures = droppedFrames(scrolled.stamps, result.steps.settled.frameIntervalMs);
      // Not at the end in time: the frames so far are kept, marked, and the run goes on.
      return { ...figures, scrollHeight: scrolled.scrollHeight, timedOut: !scrolled.reachedEnd };
    });
    await step('peopleCounts', async () => {
      await page.getByRole('button', { name: 'Analyze' }).click({ timeout: limitMs });
      return { text: await textOf(page, '[data-people-counts]') };
    });
    await step('searchAfterPeople', async () => {
      const box = await pressTab(page, 'Search');
      const shown = page.waitForFunction(searchShown, SEARCH_HEADING, { polling: 'raf', timeout: 0 });
      shown.catch(() => {});
      const start = performance.now();
      page.mouse.click(box.x + box.width / 2, box.y + box.height / 2).catch(() => {});
      await withLimit(shown, limitMs, 'Search shown after People');
      return { shownMs: performance.now() - start };
    });
    await step('history', () => measureView(page, cdp, HISTORY, !!source));
    await step('historyCounts', async () => ({ text: await textOf(page, '[data-history-summary]') }));
  } finally {
    await withLimit(context.close(), 30_000, 'closing the page').catch(() => {});
    await stopHost(host.child);
    rmSync(dataDir, { recursive: true, force: true });
    folders.delete(dataDir);
  }
  return result;
}

// ---- the table ----

const fmt = (value, unit) =>
  unit === '%' ? `${(value * 100).toFixed(1)} %` : unit === 'ms' ? `${Math.round(value)} ms`
    : unit === 'MiB' ? `${value.toFixed(1)} MiB` : Math.round(value).toLocaleString('en-US');

function cell(results, pick, unit, stepName) {
  const values = results.map(pick).filter((v) => typeof v === 'number');
  const failed = results.filter((r) => r.failed?.step === stepName || r.steps[stepName]?.timedOut);
  const notReached = results.filter((r) => r.steps[stepName] === undefined && r.failed?.step !== stepName).length;
  let text = values.length
    ? `${fmt(median(values), unit)} (${fmt(Math.min(...values), unit)} .. ${fmt(Math.max(...values), unit)})`
    : '-';
  if (values.length === 1) text = fmt(values[0], unit);
  if (failed.length)
    text += `; ${failed.length}× ${failed.some((r) => r.failed?.timeout || r.steps[stepName]?.timedOut) ? `time-out (> ${limitMs / 1000} s)` : 'failed'}`;
  if (notReached > 0 && values.length) text += `; ${notReached}× not reached`;
  return text;
}

function table(year, empty) {
  const rows = [
    ['start to Search shown', (r) => r.steps.start?.shownMs, 'ms', 'start'],
    ['start to start-up settled', (r) => r.steps.settled?.settledMs, 'ms', 'settled'],
    ['People shown', (r) => r.steps.people?.shownMs, 'ms', 'people'],
    ['People DOM elements', (r) => r.steps.people?.domElements, '', 'people'],
    ['People JS heap', (r) => r.steps.people?.heapMiB, 'MiB', 'people'],
    ['People scroll: dropped frames', (r) => r.steps.peopleScroll?.droppedShare, '%', 'peopleScroll'],
    ['People scroll: duration', (r) => r.steps.peopleScroll?.durationMs, 'ms', 'peopleScroll'],
    ['People scroll: longest frame', (r) => r.steps.peopleScroll?.longestFrameMs, 'ms', 'peopleScroll'],
    ['Search shown after People', (r) => r.steps.searchAfterPeople?.shownMs, 'ms', 'searchAfterPeople'],
    ['History shown', (r) => r.steps.history?.shownMs, 'ms', 'history'],
    ['History DOM elements', (r) => r.steps.history?.domElements, '', 'history'],
    ['History JS heap', (r) => r.steps.history?.heapMiB, 'MiB', 'history'],
    ['idle frame interval', (r) => r.steps.settled?.frameIntervalMs, 'ms', 'settled'],
  ];
  const lines = [
    `| median (min .. max) of ${year.length} | year of data | empty folder |`,
    '|---|---|---|',
    ...rows.map(([label, pick, unit, name]) => `| ${label} | ${cell(year, pick, unit, name)} | ${cell(empty, pick, unit, name)} |`),
  ];
  return lines.join('\n');
}

// ---- main ----

let browser;
let refusing;
async function cleanUp() {
  for (const child of live) child.kill('SIGKILL');
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  await browser?.close().catch(() => {});
  refusing?.close();
  refusing = undefined;
}
for (const signal of ['SIGINT', 'SIGTERM'])
  process.once(signal, () => {
    stopping = true;
    void cleanUp().finally(() => process.exit(130));
  });

try {
  refusing = await refusingServer();
  const nowhere = `http://127.0.0.1:${refusing.address().port}`;
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  for (let i = 0; i < warmup; i++) {
    console.error(`warm-up ${i + 1}/${warmup} (empty folder)`);
    await measureRun(browser, nowhere, null);
  }
  const results = { year: [], empty: [] };
  for (let i = 0; i < runs; i++) {
    // Taking turns, and which goes first alternates too.
    const order = i % 2 ? ['empty', 'year'] : ['year', 'empty'];
    for (const kind of order) {
      console.error(`run ${i + 1}/${runs}: ${kind}`);
      const result = await measureRun(browser, nowhere, kind === 'year' ? yearDir : null);
      results[kind].push(result);
      if (result.steps.peopleCounts?.text || result.steps.historyCounts?.text)
        console.error(`  page says: ${result.steps.peopleCounts?.text ?? '-'}; ${result.steps.historyCounts?.text ?? '-'}`);
    }
  }
  console.log(table(results.year, results.empty));
  if (opts.json)
    writeFileSync(opts.json, JSON.stringify({ year: yearDir, runs, limitMs, settleMs, scrollStep, viewport: { width, height }, results }, null, 2));
} catch (error) {
  if (!stopping) throw error; // a signal's cleanup closed the browser under the run
} finally {
  await cleanUp();
}
