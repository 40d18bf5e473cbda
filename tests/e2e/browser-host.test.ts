// The interface served by the browser host in Chromium: it loads under the host's policy, runs
// its module, completes hello and keeps the token out of the address and out of scripts' reach.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  buildDir,
  cspViolations,
  openApp,
  screenshot,
  startHarness,
  waitForSnapshot,
  type Harness,
} from './harness';

let harness: Harness;

beforeAll(async () => {
  harness = await startHarness();
});

afterAll(async () => {
  await harness?.stop();
});

describe('browser host', () => {
  it('loads the page, runs its module and receives the snapshot without errors', async () => {
    const app = await openApp(harness);
    const { page } = app;
    // The token went into a cookie; the address shows none.
    expect(new URL(page.url()).search).toBe('');
    expect(await page.title()).toBe('Tarnel');
    expect(await page.locator('#app').evaluate((el) => el.childElementCount)).toBeGreaterThan(0);
    expect(await page.evaluate(() => document.cookie)).toBe(''); // HttpOnly
    await screenshot(page, 'browser-host');
    expect(app.errors).toEqual([]);
    expect(await cspViolations(app)).toEqual([]);
    await app.close();
  });

  it('serves the interface with its policy, and inline scripts do not run', async () => {
    const app = await openApp(harness);
    const response = await app.page.request.get(harness.host.origin + '/');
    expect(response.status()).toBe(200);
    expect(response.headers()['content-type']).toBe('text/html');
    const policy = response.headers()['content-security-policy'] ?? '';
    expect(policy).toContain("script-src 'self'");
    expect(policy).toContain("connect-src 'self'");

    const ran = await app.page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.injected = true';
      document.body.append(script);
      return (window as unknown as { injected?: boolean }).injected === true;
    });
    expect(ran).toBe(false);
    expect((await cspViolations(app)).some((text) => text.includes('script-src'))).toBe(true);
    await app.close();
  });

  it('starts afresh on reload with a new snapshot', async () => {
    const app = await openApp(harness);
    await app.page.evaluate(() => delete document.documentElement.dataset.bridge);
    await app.page.reload();
    await waitForSnapshot(app.page);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('runs the built fakes on loopback for the tests to script', async () => {
    for (const [key, name] of [['bluesky', 'fake_bluesky'], ['ollama', 'fake_ollama']] as const) {
      const program = join(buildDir, 'tests/fakes', name);
      expect(existsSync(program), `${program} is not built`).toBe(true);
      const fake = harness.fakes[key];
      expect(fake?.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
      const requests = await fetch(fake!.url + '/__requests');
      expect(requests.status).toBe(200);
    }
  });

  it('lets a second page take over the bridge, and the first one stays away', async () => {
    const streamRequests = (app: { page: import('playwright-core').Page }) => {
      const seen: number[] = [];
      app.page.on('response', (response) => {
        if (new URL(response.url()).pathname === '/events') seen.push(response.status());
      });
      return seen;
    };
    const first = await openApp(harness);
    const firstStreams = streamRequests(first);
    const second = await openApp(harness);
    const secondStreams = streamRequests(second);
    // The first page reconnects once, is told to stop, and leaves the second one alone.
    await expect.poll(() => firstStreams, { timeout: 10_000 }).toEqual([204]);
    await new Promise((done) => setTimeout(done, 3_000));
    expect(firstStreams).toEqual([204]);
    expect(secondStreams).toEqual([]);
    await second.page.evaluate(() => delete document.documentElement.dataset.bridge);
    await second.page.reload();
    await waitForSnapshot(second.page);
    await first.close();
    await second.close();
  });

  it('refuses a browser that comes without the token', async () => {
    const context = await harness.browser.newContext();
    const page = await context.newPage();
    const response = await page.goto(harness.host.origin + '/');
    expect(response?.status()).toBe(403);
    await expect.poll(() => page.locator('#app').count()).toBe(0);
    await context.close();
  });

  it('ends cleanly on SIGTERM while a page is connected', async () => {
    const app = await openApp(harness);
    expect(await harness.stopHost()).toBe(0);
    await app.close();
  });
});
