// Starts the browser host on loopback and opens the interface in Debian's Chromium.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';

export interface Host {
  url: string;
  browser: Browser;
  stop(): Promise<void>;
}

const repoRoot = fileURLToPath(new URL('../..', import.meta.url));
const buildDir = resolve(repoRoot, process.env.TARNEL_BUILD_DIR ?? 'build/default');

export async function startHost(): Promise<Host> {
  const dataDir = mkdtempSync(join(tmpdir(), 'tarnel-frame-'));
  const child: ChildProcess = spawn(
    join(buildDir, 'src/browser/quorvane-tarnel-browser'),
    ['--port', '0', '--data-dir', dataDir, '--token', 'frame-test-token',
     '--bluesky-url', 'http://127.0.0.1:9', '--proxy-url', 'http://127.0.0.1:9'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const url = await new Promise<string>((done, fail) => {
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`browser host exited with ${code}`)));
    createInterface({ input: child.stdout! }).once('line', done);
  });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    args: ['--no-sandbox'],
  });
  return {
    url,
    browser,
    async stop() {
      await browser.close();
      child.kill('SIGTERM');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** A page in its own context, loaded and connected to the core unless `load` is false. */
export async function openApp(
  host: Host,
  viewport: { width: number; height: number },
  initScript?: () => void,
  load = true,
): Promise<Page> {
  const context = await host.browser.newContext({ viewport });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  page.on('close', () => void context.close().catch(() => {}));
  if (load) {
    await page.goto(host.url);
    await page.locator('[data-connected="true"]').waitFor();
  }
  return page;
}
