// The application frame in Chromium through the browser host: responsive header, bottom bar and
// footer, navigation, the offline banner, and the page's own network behaviour.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { openApp, startHost, type Host } from './frame-host';

let host: Host;

beforeAll(async () => {
  host = await startHost();
});

afterAll(async () => {
  await host?.stop();
});

const headerLink = (page: Page, name: string) =>
  page.locator('header nav').getByRole('link', { name, exact: true });
const bottomLink = (page: Page, name: string) =>
  page.locator('[data-bottom-nav]').getByRole('link', { name, exact: true });

describe('responsive frame', () => {
  it('shows header and footer from 640 px and the bottom bar below', async () => {
    const page = await openApp(host, { width: 640, height: 800 });
    await expect.poll(() => page.locator('header').isVisible()).toBe(true);
    await expect.poll(() => page.locator('footer').isVisible()).toBe(true);
    await expect.poll(() => page.locator('[data-bottom-nav]').isVisible()).toBe(false);
    await expect.poll(() => page.locator('footer').innerText()).toMatch(
      /^Quorvane Tarnel v1\.0 \| Built with .+, .+ and Bluesky API$/,
    );

    await page.setViewportSize({ width: 639, height: 800 });
    await expect.poll(() => page.locator('[data-bottom-nav]').isVisible()).toBe(true);
    await expect.poll(() => page.locator('header').isVisible()).toBe(false);
    await expect.poll(() => page.locator('footer').isVisible()).toBe(false);
    const icons = page.locator('[data-bottom-nav] svg');
    await expect.poll(() => icons.count()).toBe(4);
    await expect.poll(() => icons.first().getAttribute('width')).toBe('26');
    await page.close();
  });

  it('keeps the header at the top of a long view while it scrolls, and never scrolls sideways', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    const headerTop = () => page.evaluate(() => document.querySelector('header')!.getBoundingClientRect().top);
    await page.evaluate(() => {
      const long = document.createElement('div');
      long.style.height = '4000px';
      long.style.width = '3000px'; // wider than the window too
      document.querySelector('main')!.append(long);
    });
    await page.mouse.move(700, 600);
    await page.mouse.wheel(0, 2000);
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBeGreaterThan(1000);
    expect(await headerTop()).toBe(0);
    await page.mouse.wheel(3000, 0);
    await page.evaluate(() => window.scrollTo(3000, window.scrollY));
    expect(await page.evaluate(() => window.scrollX)).toBe(0);
    expect(await headerTop()).toBe(0);
    await page.close();
  });

  it('marks the current view in both bars for assistive technology', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await expect.poll(() => headerLink(page, 'Search').getAttribute('aria-current')).toBe('page');
    await expect.poll(() => headerLink(page, 'Search').getAttribute('class')).toContain('btn-primary');
    await expect.poll(() => headerLink(page, 'People').getAttribute('class')).toContain('btn-secondary');
    await headerLink(page, 'People').click();
    await page.getByRole('heading', { name: 'People', level: 1 }).waitFor();
    await expect.poll(() => headerLink(page, 'People').getAttribute('aria-current')).toBe('page');
    await expect.poll(() => headerLink(page, 'Search').getAttribute('aria-current')).toBeNull();
    await page.setViewportSize({ width: 390, height: 844 });
    await expect.poll(() => bottomLink(page, 'People').getAttribute('aria-current')).toBe('page');
    await page.close();
  });
});

describe('navigation', () => {
  it('reaches every view from both bars with its header, the address unchanged', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    const start = page.url();
    const historyLength = await page.evaluate(() => history.length);
    const views: [string, string, string][] = [
      ['History', 'Search History', 'View past searches and trends'],
      ['People', 'People', 'Discover community members and track compatibility'],
      ['Settings', 'Settings', 'Personalize your account and set up AI features'],
      ['Search', 'Search & Discover', 'Search Bluesky and score posts for relevance'],
    ];
    for (const [link, title, subtitle] of views) {
      await headerLink(page, link).click();
      await page.getByRole('heading', { name: title, level: 1 }).waitFor();
      await expect.poll(() => page.locator('main').innerText()).toContain(subtitle);
    }
    await page.setViewportSize({ width: 390, height: 844 });
    for (const [link, title] of views) {
      await bottomLink(page, link).click();
      await page.getByRole('heading', { name: title, level: 1 }).waitFor();
    }
    expect(page.url()).toBe(start);
    expect(await page.evaluate(() => history.length)).toBe(historyLength);
    await page.close();
  });

  it('choosing the shown view keeps it as it is', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await headerLink(page, 'History').click();
    await page.getByRole('heading', { name: 'Search History' }).waitFor();
    await page.evaluate(() => ((document.querySelector('main section') as any).marked = true));
    await headerLink(page, 'History').click();
    await page.waitForTimeout(100);
    expect(await page.evaluate(() => (document.querySelector('main section') as any).marked)).toBe(
      true,
    );
    await page.close();
  });

  it('the first view after a reload is Search', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await headerLink(page, 'Settings').click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Search & Discover' }).waitFor();
    await expect.poll(() => headerLink(page, 'Search').getAttribute('aria-current')).toBe('page');
    await page.close();
  });

  it('a changed view starts scrolled to the top', async () => {
    const page = await openApp(host, { width: 390, height: 844 });
    await page.evaluate(() => {
      const spacer = document.createElement('div');
      spacer.style.height = '3000px';
      document.body.append(spacer);
      window.scrollTo(0, 1500);
    });
    expect(await page.evaluate(() => window.scrollY)).toBeGreaterThan(1000);
    await bottomLink(page, 'People').click();
    await page.getByRole('heading', { name: 'People', level: 1 }).waitFor();
    await expect.poll(() => page.evaluate(() => window.scrollY)).toBe(0);
    await page.close();
  });
});

describe('on-screen keyboard', () => {
  it('the bottom bar steps aside while a host reports a keyboard', async () => {
    const page = await openApp(host, { width: 390, height: 844 });
    const bar = page.locator('[data-bottom-nav]');
    const fire = (name: string) => page.evaluate((name) => window.dispatchEvent(new Event(name)), name);
    for (const [show, hide] of [['keyboardWillShow', 'keyboardWillHide'], ['keyboardDidShow', 'keyboardDidHide']]) {
      await fire(show!);
      await expect.poll(() => bar.isVisible()).toBe(false);
      await fire(hide!);
      await expect.poll(() => bar.isVisible()).toBe(true);
    }
    await page.close();
  });
});

describe('offline banner', () => {
  const bannerText = '🌐 No internet connection. Some features are limited.';

  it('appears when the connection drops and goes when it returns', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await expect.poll(() => page.getByText(bannerText).count()).toBe(0);
    await page.context().setOffline(true);
    await page.getByText(bannerText).waitFor();
    await page.context().setOffline(false);
    await page.getByText(bannerText).waitFor({ state: 'detached' });
    await page.close();
  });

  it('shows at once when starting offline, and Retry reloads the page', async () => {
    // The interface files come from the program itself, so only the online flag says offline.
    const page = await openApp(host, { width: 390, height: 844 }, () => {
      Object.defineProperty(Navigator.prototype, 'onLine', { get: () => false });
    });
    await page.getByText(bannerText).waitFor();
    await page.evaluate(() => ((window as any).beforeRetry = true));
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.waitForLoadState('load');
    await page.getByText(bannerText).waitFor();
    expect(await page.evaluate(() => (window as any).beforeRetry)).toBeUndefined();
    await page.close();
  });
});

describe('the page on its own', () => {
  it('runs under the content policy and asks only its host for files and the bridge', async () => {
    const page = await openApp(host, { width: 1400, height: 900 }, undefined, false);
    const requests: string[] = [];
    const problems: string[] = [];
    page.on('request', (request) => requests.push(request.url()));
    page.on('console', (message) => {
      if (message.type() === 'error' || message.type() === 'warning') problems.push(message.text());
    });
    page.on('pageerror', (error) => problems.push(error.message));
    await page.goto(host.url);
    await page.locator('[data-connected="true"]').waitFor();
    await headerLink(page, 'People').click();
    await page.getByRole('heading', { name: 'People', level: 1 }).waitFor();
    const origin = new URL(host.url).origin;
    for (const url of requests) {
      const parsed = new URL(url);
      expect(parsed.origin === origin || parsed.protocol === 'data:', url).toBe(true);
      expect(parsed.pathname, url).toMatch(/^\/($|[\w.-]+\.(js|css)$|events$|bridge$)/);
    }
    expect(problems).toEqual([]);
    await page.close();
  });
});

describe('theme from the settings', () => {
  it('follows SettingsStore.theme on the root element, and drops results meant for others', async () => {
    const own = await startHost();
    try {
      const page = await openApp(own, { width: 1400, height: 900 });
      const problems: string[] = [];
      page.on('pageerror', (error) => problems.push(error.message));
      const applyTheme = (theme: string) =>
        page.evaluate(async (theme) => {
          // A call the page did not make: the core changes the store, the page drops the result.
          const call = { type: 'call', id: `test-${theme}`, store: 'SettingsStore', action: 'applyTheme', args: [theme] };
          await fetch('/bridge', { method: 'POST', body: JSON.stringify(call) });
        }, theme);
      const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
      expect(await isDark()).toBe(false);
      await applyTheme('dark');
      await expect.poll(isDark).toBe(true);
      await applyTheme('light');
      await expect.poll(isDark).toBe(false);
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await own.stop();
    }
  });
});
