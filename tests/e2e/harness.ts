// End-to-end harness: the browser host with a fresh data folder, the loopback fakes when they
// are built, and Debian's Chromium with a new context per page. Everything stays on 127.0.0.1.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { inject } from 'vitest';
import { BridgeContractCheck } from './bridge-contract';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = resolve(repoRoot, process.env.TARNEL_BUILD_DIR ?? 'build/default');
export const artifactsDir = join(repoRoot, 'tests/artifacts/e2e');

let refusing: Promise<string> | undefined;
/**
 * A loopback port of this process where nothing answers: each connection is reset at once. A
 * service left unset fails at once instead of reaching the internet, and unlike a port that is
 * merely expected to be free, no program on the machine (an Ollama server on its default port,
 * say) can answer there.
 */
export function unreachable(): Promise<string> {
  refusing ??= new Promise((done, fail) => {
    const server = createServer((socket) => socket.resetAndDestroy());
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      server.unref();
      done(`http://127.0.0.1:${(server.address() as AddressInfo).port}`);
    });
  });
  return refusing;
}
const startTimeoutMs = 15_000;

const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A child process whose first line of output says where it listens. */
interface Started {
  process: ChildProcess;
  firstLine: string;
  log: string[];
}

async function startProcess(program: string, args: string[]): Promise<Started> {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const log: string[] = [];
  createInterface({ input: child.stderr! }).on('line', (line) => {
    log.push(line);
    if (process.env.TARNEL_E2E_VERBOSE) process.stderr.write(`[${program}] ${line}\n`);
  });
  try {
    const firstLine = await new Promise<string>((done, fail) => {
      const timer = setTimeout(
        () => fail(new Error(`${program} printed nothing within ${startTimeoutMs} ms`)),
        startTimeoutMs,
      );
      child.once('error', fail);
      child.once('exit', (code) =>
        fail(new Error(`${program} exited with ${code} before it was ready:\n${log.join('\n')}`)),
      );
      createInterface({ input: child.stdout! }).once('line', (line) => {
        clearTimeout(timer);
        done(line.trim());
      });
    });
    return { process: child, firstLine, log };
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
}

/** Ends a child with SIGTERM, then SIGKILL when it does not go in time; gives its exit code. */
async function stopProcess(child: ChildProcess, graceMs = 5_000): Promise<number | null> {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const exited = new Promise<number | null>((done) => child.once('exit', (code) => done(code)));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
  const code = await exited;
  clearTimeout(timer);
  return code;
}

export interface Fake {
  name: string;
  /** Origin of the fake, e.g. http://127.0.0.1:40123 */
  url: string;
  process: ChildProcess;
  log: string[];
}

/** Starts tests/fakes/<name> when it is built; undefined when it is not. */
export async function startFake(name: string): Promise<Fake | undefined> {
  const program = join(buildDir, 'tests/fakes', name);
  if (!existsSync(program)) return undefined;
  const started = await startProcess(program, ['--port', '0']);
  const port = Number(started.firstLine.match(/(\d+)\s*$/)?.[1]);
  if (!Number.isInteger(port) || port <= 0)
    throw new Error(`${name} did not print its port: ${started.firstLine}`);
  return { name, url: `http://127.0.0.1:${port}`, process: started.process, log: started.log };
}

export interface HostOptions {
  blueskyUrl?: string;
  blueskyAppUrl?: string;
  proxyUrl?: string;
  /** Start the built fakes and point the host at them (default true). */
  fakes?: boolean;
  /** Keep this data folder instead of a fresh temporary one (it is then not removed). */
  dataDir?: string;
}

export interface Host {
  /** The address with the token, as the host printed it. */
  url: string;
  origin: string;
  token: string;
  dataDir: string;
  process: ChildProcess;
  /** The host's standard error, line by line (the core's console). */
  log: string[];
}

export interface Harness {
  host: Host;
  fakes: { bluesky?: Fake; ollama?: Fake; proxy?: Fake };
  browser: Browser;
  /** Ends the browser, the host and the fakes and removes the data folder. */
  stop(): Promise<void>;
  /** Ends the host only; gives its exit code. */
  stopHost(): Promise<number | null>;
}

export async function startHarness(options: HostOptions = {}): Promise<Harness> {
  const fakes: Harness['fakes'] = {};
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'tarnel-e2e-'));
  const cleanups: (() => Promise<unknown>)[] = [];
  const cleanUp = async () => {
    for (const step of cleanups.reverse()) await step().catch(() => {});
    cleanups.length = 0;
    if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
  };
  try {
    if (options.fakes ?? true) {
      for (const [key, name] of [
        ['bluesky', 'fake_bluesky'],
        ['ollama', 'fake_ollama'],
        ['proxy', 'fake_proxy'],
      ] as const) {
        const fake = await startFake(name);
        if (!fake) continue;
        fakes[key] = fake;
        cleanups.push(() => stopProcess(fake.process));
      }
    }
    const program = join(buildDir, 'src/browser/quorvane-tarnel-browser');
    if (!existsSync(program)) throw new Error(`The browser host is not built: ${program}`);
    const nowhere = await unreachable();
    const started = await startProcess(program, [
      '--port', '0',
      '--data-dir', dataDir,
      '--bluesky-url', options.blueskyUrl ?? fakes.bluesky?.url ?? nowhere,
      '--bluesky-app-url', options.blueskyAppUrl ?? nowhere,
      '--proxy-url', options.proxyUrl ?? fakes.proxy?.url ?? nowhere,
      // The settings' default server, until a test names the fake.
      '--ollama-url', nowhere,
    ]);
    cleanups.push(() => stopProcess(started.process));
    const url = new URL(started.firstLine);
    const token = url.searchParams.get('token');
    if (url.hostname !== '127.0.0.1' || !token)
      throw new Error('The browser host printed an unexpected address');
    const host: Host = {
      url: started.firstLine,
      origin: url.origin,
      token,
      dataDir,
      process: started.process,
      log: started.log,
    };
    const browser = await chromium.launch({
      executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
      args: chromiumArgs,
    });
    cleanups.push(() => browser.close());
    return {
      host,
      fakes,
      browser,
      stop: cleanUp,
      stopHost: () => stopProcess(host.process),
    };
  } catch (error) {
    await cleanUp();
    throw error;
  }
}

export interface AppPage {
  page: Page;
  context: BrowserContext;
  /** Console errors and uncaught page errors, as text. */
  errors: string[];
  /** Content-Security-Policy violations the page reported. */
  cspViolations: string[];
  /** Ends the page; fails when a message of the core broke the page's contract. */
  close(): Promise<void>;
}

export interface OpenOptions {
  viewport?: { width: number; height: number };
  /** Runs in the page before its own scripts. */
  initScript?: () => void;
  /** Load the app's address (default true); false leaves a blank page to set up first. */
  navigate?: boolean;
  /** Wait until the page has its snapshot (default true). */
  ready?: boolean;
}

declare global {
  interface Window {
    __tarnelCspViolations?: string[];
  }
}

/** Opens the app in a new browser context and waits until the core's snapshot has arrived. */
export async function openApp(harness: Harness, options: OpenOptions = {}): Promise<AppPage> {
  const context = await harness.browser.newContext({
    viewport: options.viewport ?? { width: 1400, height: 900 },
  });
  // Collected inside the page, so violations the console does not show are seen as well.
  await context.addInitScript(() => {
    window.__tarnelCspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__tarnelCspViolations!.push(
        `${event.effectiveDirective} blocked ${event.blockedURI || '(inline)'}`,
      );
    });
  });
  if (options.initScript) await context.addInitScript(options.initScript);
  const contract = await followBridge(context);
  const page = await context.newPage();
  const errors: string[] = [];
  const consoleViolations: string[] = [];
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    errors.push(message.text());
    if (message.text().includes('Content Security Policy')) consoleViolations.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(`${error.name}: ${error.message}`));
  const app: AppPage = {
    page,
    context,
    errors,
    cspViolations: consoleViolations,
    close: async () => {
      await context.close();
      if (contract.problems.length > 0)
        throw new Error(
          "The core's messages break the page contract (web/src/app/contract.ts):\n  " +
            contract.problems.join('\n  '),
        );
    },
  };
  if (options.navigate ?? true) {
    await page.goto(harness.host.url);
    if (options.ready ?? true) await waitForSnapshot(page);
  }
  return app;
}

/** Hands every bridge message of the context's pages, both ways, to a contract check. */
async function followBridge(context: BrowserContext): Promise<BridgeContractCheck> {
  const check = new BridgeContractCheck(inject('contractSchema'));
  await context.exposeFunction('__tarnelBridgeTraffic', (way: 'sent' | 'received', text: string) =>
    way === 'sent' ? check.sent(text) : check.received(text),
  );
  await context.addInitScript(() => {
    const record = (way: string, text: string) =>
      (window as unknown as { __tarnelBridgeTraffic: (way: string, text: string) => Promise<void> })
        .__tarnelBridgeTraffic(way, text);
    const NativeEventSource = window.EventSource;
    window.EventSource = class extends NativeEventSource {
      constructor(url: string | URL, init?: EventSourceInit) {
        super(url, init);
        this.addEventListener('message', (event) => void record('received', String(event.data)));
      }
    };
    const nativeFetch = window.fetch.bind(window);
    window.fetch = (input, init) => {
      if (String(input).endsWith('/bridge') && typeof init?.body === 'string') void record('sent', init.body);
      return nativeFetch(input, init);
    };
  });
  return check;
}

/** Waits until the page has received the core's snapshot (set by the page's bridge). */
export async function waitForSnapshot(page: Page, timeoutMs = 20_000): Promise<void> {
  await page.waitForFunction(() => document.documentElement.dataset.bridge === 'ready', null, {
    timeout: timeoutMs,
  });
}

/** The CSP violations the page itself recorded, added to those its console showed. */
export async function cspViolations(app: AppPage): Promise<string[]> {
  const recorded = await app.page.evaluate(() => window.__tarnelCspViolations ?? []);
  return [...recorded, ...app.cspViolations];
}

/** Saves a screenshot under tests/artifacts/e2e/ and gives its path. */
export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(artifactsDir, { recursive: true });
  const path = join(artifactsDir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

export interface SavedExport {
  fileName: string;
  /** Where the browser saved it. */
  path: string;
  /** The file as UTF-8 text, without its byte-order mark. */
  text: string;
}

/** Clicks an export button and reads back the file the browser downloads. */
export async function savedExport(page: Page, button: Locator): Promise<SavedExport> {
  const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
  const path = await download.path();
  const text = readFileSync(path, 'utf8').replace(/^\uFEFF/, '');
  return { fileName: download.suggestedFilename(), path, text };
}

/** Reads CSV as RFC 4180 writes it: CRLF-ended records, quoted fields with doubled quotes. */
export function parseCsv(text: string): string[][] {
  const records: string[][] = [];
  let record: string[] = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i]!;
    if (quoted) {
      if (c !== '"') {
        field += c;
      } else if (text[i + 1] === '"') {
        field += '"';
        i++;
      } else {
        quoted = false;
      }
    } else if (c === '"' && field === '') {
      quoted = true;
    } else if (c === ',') {
      record.push(field);
      field = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      record.push(field);
      records.push(record);
      record = [];
      field = '';
      i++;
    } else if (c === '\n' || c === '\r' || c === '"') {
      throw new Error(`an unquoted ${JSON.stringify(c)} at ${i}`);
    } else {
      field += c;
    }
  }
  if (field !== '' || record.length > 0) throw new Error('the last record does not end with CRLF');
  return records;
}

let coreCalls = 0;

/** Runs an action in the core as the page would, without waiting for its result. */
export async function callCore(page: Page, store: string, action: string, ...args: unknown[]): Promise<void> {
  const message = { type: 'call', id: `e2e-call-${++coreCalls}`, store, action, args };
  await page.evaluate(async (text) => {
    await fetch('/bridge', { method: 'POST', body: text });
  }, JSON.stringify(message));
}

/** A search run as the search workflow files it: no posts, unless `fields` say otherwise. */
export function searchRunRecord(runId: string, fields: Record<string, unknown> = {}) {
  return {
    runId,
    date: '2026-03-04T05:06:07.000Z',
    limit: 25,
    totalPosts: 0,
    relevantCount: 0,
    spamCount: 0,
    totalRelevanceScore: 0,
    postsScoredForRelevance: 0,
    totalLikes: 0,
    totalReposts: 0,
    totalReplies: 0,
    authorDids: [],
    ...fields,
  };
}

const scans = new WeakMap<Page, Promise<unknown>>();

/**
 * Every card of a windowed list by its key, with its text. The list renders only the cards near
 * the screen, so the page is scrolled from top to bottom and back to the top. One scan at a time
 * per page: expect.poll starts its last attempt while a slow one still runs, and two scans
 * scrolling the same window skip past each other's cards.
 */
export function everyCard(page: Page, selector: string, key: string): Promise<Map<string, string>> {
  const scan = () => scanCards(page, selector, key);
  const next = (scans.get(page) ?? Promise.resolve()).then(scan, scan);
  scans.set(page, next);
  return next;
}

async function scanCards(page: Page, selector: string, key: string): Promise<Map<string, string>> {
  const cards = new Map<string, string>();
  await page.evaluate(() => window.scrollTo(0, 0));
  for (let step = 0; step < 500; step++) {
    await listSettled(page);
    const shown = await page
      .locator(selector)
      .evaluateAll((found, name) => found.map((card) => [card.getAttribute(name) ?? '', (card as HTMLElement).innerText]), key);
    for (const [name, text] of shown) cards.set(name!, text!);
    const moved = await page.evaluate(() => {
      const before = window.scrollY;
      window.scrollBy(0, Math.max(100, window.innerHeight * 0.7));
      return window.scrollY !== before;
    });
    if (!moved) break;
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await listSettled(page);
  return cards;
}

/** Waits until no row of a windowed list is a placeholder: rows that flew past, or whose
 * records are on their way, show one for a moment. */
export async function listSettled(page: Page): Promise<void> {
  await page.waitForFunction(() => !document.querySelector('[role="list"] [aria-busy="true"]'), null, {
    polling: 'raf',
    timeout: 10_000,
  });
}

/** The search results, all of them, by post address. */
export const everyPost = (page: Page) => everyCard(page, 'article.post-card', 'data-uri');

/** How many search results hold a text, over all of them. */
export async function postsWith(page: Page, text: string): Promise<number> {
  return [...(await everyPost(page)).values()].filter((card) => card.includes(text)).length;
}

/** Waits two frames and a moment, so 0.01 ms transitions have ended. */
export const settle = (page: Page) =>
  page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)))));

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export interface Finding {
  rule: string;
  impact: string;
  targets: string[];
  summary: string;
}

/** axe-core's serious and critical findings on the page as it stands. */
export async function axeViolations(page: Page): Promise<Finding[]> {
  await settle(page);
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: Document, options: object) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[]; failureSummary: string }[] }[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .map((violation) => ({
        rule: violation.id,
        impact: violation.impact,
        targets: violation.nodes.map((node) => node.target.join(' ')),
        summary: violation.nodes[0]?.failureSummary ?? '',
      }));
  });
}
