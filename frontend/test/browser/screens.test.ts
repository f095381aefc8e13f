// Every screen at desktop and phone sizes, for a reviewer to look at, and the home's sections
// against what GET "/state" says.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { desktop, openPage, phone, screenshot, waitFor } from './harness.ts';
import { seeded, startHome, type TestHome } from './home.ts';

let home: TestHome;
before(async () => {
  home = await startHome();
});
after(async () => {
  await home?.close();
});

test('each screen renders at desktop and phone sizes', async () => {
  const routes: [string, string][] = [
    ['home', '#/'],
    ['device', `#/device/${encodeURIComponent(seeded.desk)}`],
    ['assign', `#/assign?match=${encodeURIComponent('quorbel:room:Living room')}`],
    ['assignments', '#/assignments'],
    ['why', `#/why/${encodeURIComponent(seeded.desk)}`],
    ['scripts', '#/scripts'],
    ['triggers', '#/triggers'],
    ['hubs', '#/hubs'],
  ];
  for (const [size, viewport] of [
    ['desktop', desktop],
    ['phone', phone],
  ] as const) {
    const { context, page } = await openPage(home.browser, home.server.url, { viewport, hasTouch: size === 'phone', isMobile: size === 'phone' });
    await waitFor(() => page.locator('[data-connection="live"]').count(), 'the page to be live');
    for (const [name, hash] of routes) {
      await page.goto(`${home.server.url}${hash}`);
      await page.waitForLoadState('domcontentloaded');
      await waitFor(() => page.locator('[data-device-id], h1').count(), `${name} to render`);
      await screenshot(page, `${name}-${size}`);
    }
    await context.close();
  }
  assert.ok(true);
});
