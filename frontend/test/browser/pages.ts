// Page helpers shared by the browser tests: a live page, the cards it shows, the bodies it posts.
import type { Page, Request } from 'playwright-core';
import { openPage, waitFor } from './harness.ts';
import type { TestHome } from './home.ts';
import type { Browser, BrowserContext } from 'playwright-core';

export async function livePage(
  browser: Browser,
  url: string,
  options: Parameters<Browser['newContext']>[0] = {},
): Promise<{ context: BrowserContext; page: Page }> {
  const opened = await openPage(browser, url, options);
  await waitFor(() => opened.page.locator('[data-connection="live"]').count(), 'the page to be live');
  return opened;
}

export const homePage = (home: TestHome, hash = '#/', options: Parameters<Browser['newContext']>[0] = {}) =>
  livePage(home.browser, `${home.server.url}${hash}`, options);

// The cards of each section, in the order shown.
export async function shownSections(page: Page): Promise<[string, string[]][]> {
  return page.$$eval('[data-section]', (sections) =>
    sections.map((s) => [
      (s as HTMLElement).dataset.section!,
      [...s.querySelectorAll<HTMLElement>('[data-device-id]')].map((card) => card.dataset.deviceId!),
    ]),
  );
}

// The JSON bodies of the commands the page posts, from now on.
export function postedCommands(page: Page): Record<string, any>[] {
  const bodies: Record<string, any>[] = [];
  page.on('request', (request: Request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/command') {
      bodies.push(JSON.parse(request.postData() ?? '{}') as Record<string, any>);
    }
  });
  return bodies;
}

// The swatch colour of a card as "rgb(r g b)" when it shows one colour.
export const cardSwatch = (page: Page, id: string): Promise<string> =>
  page.locator(`[data-device-id="${id}"] .swatch`).evaluate((el) => (el as HTMLElement).style.background);

export const rgbCss = (rgb: { red: number; green: number; blue: number }): string => {
  const byte = (v: number) => Math.max(0, Math.min(255, Math.round(v * 255)));
  return `rgb(${byte(rgb.red)}, ${byte(rgb.green)}, ${byte(rgb.blue)})`;
};

// An ID as a pattern that matches just it, the way the app escapes one.
export const esc = (text: string): string => text.replace(/[\\*?[\]{},!]/g, '\\$&');

// The accessible name of a card's main control (a lamp's toggle, another device's link), as
// Chromium's accessibility tree gives it.
export async function cardName(page: Page, id: string): Promise<string> {
  const client = await page.context().newCDPSession(page);
  try {
    const { root } = (await client.send('DOM.getDocument')) as { root: { nodeId: number } };
    const { nodeId } = (await client.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-device-id="${CSS_escape(id)}"] .body` })) as { nodeId: number };
    const { nodes } = (await client.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false })) as { nodes: { name?: { value: string } }[] };
    return nodes[0]?.name?.value ?? '';
  } finally {
    await client.detach();
  }
}

const CSS_escape = (text: string): string => text.replace(/["\\]/g, '\\$&');
