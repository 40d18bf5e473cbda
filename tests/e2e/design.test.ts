// The design system as Chromium renders it: the theme switch, link and button colours, the
// user's motion, contrast and colour-scheme preferences, component geometry, and screenshots.
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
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

const rgb = {
  white: 'rgb(255, 255, 255)',
  slate50: 'rgb(248, 250, 252)',
  slate200: 'rgb(226, 232, 240)',
  slate700: 'rgb(51, 65, 85)',
  slate800: 'rgb(30, 41, 59)',
  slate900: 'rgb(15, 23, 42)',
  slate950: 'rgb(2, 6, 23)',
  primary300: 'rgb(125, 211, 252)',
  primary500: 'rgb(14, 165, 233)',
  primary600: 'rgb(2, 132, 199)',
  primary700: 'rgb(3, 105, 161)',
  primary800: 'rgb(7, 89, 133)',
};

function styleOf(page: Page, selector: string, ...properties: string[]) {
  return page.evaluate(
    ([selector, properties]) => {
      const style = getComputedStyle(document.querySelector(selector as string)!);
      return (properties as string[]).map((name) => style.getPropertyValue(name));
    },
    [selector, properties] as const,
  );
}

/** Waits for two frames and a moment, so 0.01 ms transitions have ended on a busy machine. */
const settle = (page: Page) =>
  page.evaluate(
    () =>
      new Promise((done) =>
        requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50))),
      ),
  );

async function setDark(page: Page, on: boolean) {
  await page.evaluate((on) => document.documentElement.classList.toggle('dark', on), on);
  await settle(page);
}

async function hover(page: Page, selector: string) {
  await page.hover(selector);
  await settle(page);
}

/** Adds an element with the given classes to the page, for styles the frame does not show. */
async function sample(page: Page, tag: string, classes: string, id: string) {
  await page.evaluate(
    ([tag, classes, id]) => {
      const element = document.createElement(tag!);
      element.className = classes!;
      element.id = id!;
      element.textContent = 'Sample';
      document.querySelector('main')!.append(element);
    },
    [tag, classes, id],
  );
}

describe('theme', () => {
  it('the dark class switches the body and the buttons at once', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    // With reduced motion the switch completes within a frame.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const body = () => styleOf(page, 'body', 'background-color', 'color');
    const current = 'header a[aria-current="page"]';
    const other = 'header a:not([aria-current])';
    expect(await body()).toEqual([rgb.white, rgb.slate900]);
    expect(await styleOf(page, other, 'background-color', 'color')).toEqual([rgb.slate200, rgb.slate900]);

    await setDark(page, true);
    expect(await body()).toEqual([rgb.slate950, rgb.slate50]);
    expect(await styleOf(page, other, 'background-color', 'color')).toEqual([rgb.slate700, rgb.slate50]);
    // primary-700, not 500: white text needs it for a 4.5:1 contrast.
    expect(await styleOf(page, current, 'background-color', 'color')).toEqual([rgb.primary700, rgb.white]);
    expect(await styleOf(page, 'header', 'background-color')).toEqual([rgb.slate800]);

    await setDark(page, false);
    expect(await body()).toEqual([rgb.white, rgb.slate900]);
    await page.close();
  });

  it('colours of body and links fade over 150 ms, the header buttons over 100 ms', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    expect(await styleOf(page, 'body', 'transition-duration')).toEqual(['0.15s']);
    expect(await styleOf(page, 'header a', 'transition-duration')).toEqual(['0.1s']);
    expect(await styleOf(page, '[data-bottom-nav] a', 'transition-duration')).toEqual(['0.15s']);
    await setDark(page, true);
    await expect.poll(() => styleOf(page, 'body', 'background-color')).toEqual([rgb.slate950]);
    await page.close();
  });

  it('in the dark theme the current header link keeps white text under the pointer', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await setDark(page, true);
    await hover(page, 'header a[aria-current="page"]');
    expect(await styleOf(page, 'header a[aria-current="page"]', 'color', 'background-color')).toEqual([
      rgb.white,
      rgb.primary800,
    ]);
    await hover(page, 'header a:not([aria-current])');
    expect(await styleOf(page, 'header a:not([aria-current]):hover', 'color')).toEqual([rgb.slate50]);
    await page.close();
  });

  it.each([
    ['light', false, rgb.primary800],
    ['dark', true, rgb.primary300],
  ])('bottom bar cells take the link hover colour in the %s theme', async (_name, dark, colour) => {
    const page = await openApp(host, { width: 390, height: 844 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await setDark(page, dark);
    const cell = '[data-bottom-nav] a:not([aria-current])';
    await hover(page, cell);
    const [text, icon] = await page.evaluate((cell) => {
      const link = document.querySelector(`${cell}:hover`)!;
      return [getComputedStyle(link).color, getComputedStyle(link.querySelector('svg')!).stroke];
    }, cell);
    expect(text).toBe(colour);
    expect(icon).toBe(colour);
    await page.close();
  });
});

describe('links', () => {
  it.each([
    // Links are primary-700 (hover 800) for a 4.5:1 contrast on white.
    ['a plain link', '', false, false, rgb.primary700],
    ['a plain link', '', true, false, 'rgb(56, 189, 248)'],
    ['a link with a light colour only', 'text-slate-700', true, false, 'rgb(56, 189, 248)'],
    ['a link with a dark colour', 'text-slate-700 dark:text-slate-400', true, false, 'rgb(148, 163, 184)'],
    ['a link with a colour', 'text-slate-700', false, false, rgb.slate700],
    ['a link with a colour, under the pointer', 'text-slate-700', false, true, rgb.primary800],
    ['a link with a dark colour, under the pointer', 'text-slate-700 dark:text-slate-400', true, true, rgb.primary300],
  ])('%s (%s), dark %s, hovered %s: its text colour', async (_name, classes, dark, hovered, colour) => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.evaluate((classes) => {
      const link = document.createElement('a');
      link.href = '#';
      link.id = 'sample-link';
      link.className = classes;
      link.textContent = 'A link';
      document.querySelector('main')!.prepend(link);
    }, classes);
    await setDark(page, dark);
    if (hovered) await hover(page, '#sample-link');
    await expect.poll(() => styleOf(page, '#sample-link', 'color')).toEqual([colour]);
    await page.close();
  });
});

describe('preferences of the system', () => {
  it('reduced motion makes every transition last 0.01 ms', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    for (const selector of ['body', 'header a', '[data-bottom-nav] a']) {
      const [duration] = await styleOf(page, selector, 'transition-duration');
      expect(parseFloat(duration!) * 1000, selector).toBeCloseTo(0.01, 5);
    }
    await page.close();
  });

  it('a system preference for dark gives native parts a dark scheme, the page staying light', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await page.emulateMedia({ colorScheme: 'dark' });
    expect(await styleOf(page, 'html', 'color-scheme')).toEqual(['dark']);
    expect(await styleOf(page, 'body', 'background-color')).toEqual([rgb.white]);
    await page.emulateMedia({ colorScheme: 'light' });
    expect(await styleOf(page, 'html', 'color-scheme')).toEqual(['normal']);
    await page.close();
  });

  it('more contrast thickens card borders and outlines the header buttons', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await sample(page, 'div', 'card', 'sample-card');
    expect(await styleOf(page, '#sample-card', 'border-top-width')).toEqual(['1px']);
    await page.emulateMedia({ contrast: 'more', reducedMotion: 'reduce' });
    await settle(page);
    expect(await styleOf(page, '#sample-card', 'border-top-width')).toEqual(['2px']);
    expect(await styleOf(page, 'header a[aria-current]', 'border-top-width', 'border-top-color')).toEqual([
      '1px',
      rgb.white,
    ]);
    await page.close();
  });
});

describe('component styles', () => {
  it.each([
    ['btn-primary', 'button', 1400, ['0px', '20px', '44px']],
    ['btn-primary', 'button', 390, ['0px', '16px', '44px']],
    ['btn-secondary', 'button', 1400, ['0px', '20px', '44px']],
    ['btn-danger', 'button', 1400, ['8px', '16px', '44px']],
    ['btn-danger', 'button', 390, ['8px', '16px', '44px']],
    ['input-base', 'input', 1400, ['0px', '16px', '44px']],
  ])('%s (%s) has its padding and touch height at %i px', async (style, tag, width, expected) => {
    const page = await openApp(host, { width, height: 900 });
    await sample(page, tag, style, 'sample');
    expect(await styleOf(page, '#sample', 'padding-top', 'padding-left', 'min-height')).toEqual(expected);
    await page.close();
  });

  it('a badge alone has no background; its colour styles change with the theme', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await sample(page, 'span', 'badge', 'plain');
    await sample(page, 'span', 'badge badge-success', 'success');
    expect(await styleOf(page, '#plain', 'background-color')).toEqual(['rgba(0, 0, 0, 0)']);
    expect(await styleOf(page, '#success', 'background-color', 'color')).toEqual([
      'rgb(220, 252, 231)',
      'rgb(22, 101, 52)',
    ]);
    await setDark(page, true);
    expect(await styleOf(page, '#success', 'background-color', 'color')).toEqual([
      'rgb(20, 83, 45)',
      'rgb(187, 247, 208)',
    ]);
    await page.close();
  });

  it('focus-ring shows for keyboard focus only', async () => {
    const page = await openApp(host, { width: 1400, height: 900 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.click('header a:not([aria-current])');
    await settle(page);
    expect((await styleOf(page, 'header a[aria-current]', 'box-shadow'))[0]).toBe('none');
    await page.keyboard.press('Tab');
    await settle(page);
    const focused = await page.evaluate(() => {
      const element = document.activeElement as HTMLElement;
      return [element.matches('.focus-ring'), getComputedStyle(element).boxShadow];
    });
    expect(focused[0]).toBe(true);
    expect(focused[1]).toContain(rgb.primary600);
    await page.close();
  });

  it('draws icons as round, unfilled strokes of width 2 on a 24-unit grid', async () => {
    const page = await openApp(host, { width: 390, height: 844 });
    const icons = await page.$$eval('[data-bottom-nav] svg', (svgs) =>
      svgs.map((svg) => [
        svg.getAttribute('viewBox'),
        svg.getAttribute('fill'),
        svg.getAttribute('stroke'),
        svg.getAttribute('stroke-width'),
        svg.getAttribute('stroke-linecap'),
        svg.getAttribute('stroke-linejoin'),
        svg.getBoundingClientRect().width,
      ]),
    );
    expect(icons).toHaveLength(4);
    for (const icon of icons) expect(icon).toEqual(['0 0 24 24', 'none', 'currentColor', '2', 'round', 'round', 26]);
    await page.close();
  });
});

describe('screenshots', () => {
  const folder = fileURLToPath(new URL('../artifacts', import.meta.url));

  /** Width and height from a PNG's header chunk. */
  const pngSize = (png: Buffer) => [png.readUInt32BE(16), png.readUInt32BE(20)];

  it.each([
    [1400, 900, 'light', rgb.white],
    [1400, 900, 'dark', rgb.slate950],
    [390, 844, 'light', rgb.white],
    [390, 844, 'dark', rgb.slate950],
  ])('frame at %i × %i px in the %s theme', async (width, height, theme, background) => {
    mkdirSync(folder, { recursive: true });
    const page = await openApp(host, { width, height });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await setDark(page, theme === 'dark');
    // What the picture must show: the theme's page, the bar for the width, no sideways scroll.
    expect(await styleOf(page, '[data-connected]', 'background-color')).toEqual([background]);
    const wide = width >= 640;
    await expect.poll(() => page.locator('header').isVisible()).toBe(wide);
    await expect.poll(() => page.locator('footer').isVisible()).toBe(wide);
    await expect.poll(() => page.locator('[data-bottom-nav]').isVisible()).toBe(!wide);
    await expect.poll(() => page.getByRole('heading', { name: 'Search & Discover', level: 1 }).isVisible()).toBe(true);
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(width);
    const png = await page.screenshot({ path: `${folder}/frame-${width}-${theme}.png` });
    expect(pngSize(png)).toEqual([width, height]);
    await page.close();
  });
});
