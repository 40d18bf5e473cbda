// The frame and design tests' view of the shared harness: a host without fakes, and pages
// opened at a given viewport.
import type { Browser, Page } from 'playwright-core';
import { openApp as openHarnessApp, startHarness, type Harness } from './harness';

export interface Host {
  url: string;
  browser: Browser;
  harness: Harness;
  stop(): Promise<void>;
}

export async function startHost(): Promise<Host> {
  const harness = await startHarness({ fakes: false });
  return { url: harness.host.url, browser: harness.browser, harness, stop: () => harness.stop() };
}

/** A page in its own context, loaded and connected to the core unless `load` is false. */
export async function openApp(
  host: Host,
  viewport: { width: number; height: number },
  initScript?: () => void,
  load = true,
): Promise<Page> {
  const app = await openHarnessApp(host.harness, { viewport, initScript, navigate: load });
  app.page.on('close', () => void app.context.close().catch(() => {}));
  return app.page;
}
