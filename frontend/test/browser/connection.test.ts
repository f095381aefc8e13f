// Honesty about what is live: a stopped server, a hidden tab, a hub that does not answer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { desktop, waitFor } from './harness.ts';
import { seeded, startHome, type TestHome } from './home.ts';
import { cardName, esc, homePage, shownSections } from './pages.ts';
import type { WebSocketRoute } from 'playwright-core';

let home: TestHome;
before(async () => {
  home = await startHome();
});
after(async () => {
  await home?.close();
});

const connection = (page: import('playwright-core').Page) => page.locator('[data-connection]').getAttribute('data-connection');

test('a stopped server shows Reconnecting and disables controls; back, it is Live and shows the server’s picture', async () => {
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(seeded.desk)}`);
  await home.server.stop();
  await waitFor(async () => (await connection(page)) === 'reconnecting', 'Reconnecting');
  await page.locator('#not-live', { hasText: /Not live — data from \d\d:\d\d:\d\d/ }).waitFor();
  assert.equal(await page.locator('[data-brightness]').getAttribute('aria-disabled'), 'true');
  assert.match(await page.locator('[data-announcer]').innerText(), /Not live: Reconnecting/);
  // Changed while the page could not see it.
  home.database.insert('device_alias', { id: seeded.spot, alias: 'quorbel:room:Porch' });
  await home.server.restart();
  await waitFor(async () => (await connection(page)) === 'live', 'Live again', 30000);
  assert.equal(await page.locator('[data-brightness]').getAttribute('aria-disabled'), 'false');
  await page.keyboard.press('Escape');
  await waitFor(async () => {
    const sections = await shownSections(page);
    return sections.some(([key, ids]) => key === 'Porch' && ids.includes(seeded.spot));
  }, 'the new room to show');
  await context.close();
});

test('a hidden tab pauses and misses nothing: shown again it is Live with what changed meanwhile', async () => {
  const { context, page } = await homePage(home);
  const setVisibility = (state: 'hidden' | 'visible') =>
    page.evaluate((value) => {
      Object.defineProperty(document, 'visibilityState', { value, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
  await setVisibility('hidden');
  await waitFor(async () => (await connection(page)) === 'paused', 'Paused');
  await home.server.command('removeAlias', { match: esc(seeded.desk), alias: 'quorbel:group:Lamps' });
  await waitFor(async () => !(await home.server.device(seeded.desk))!.aliases.includes('quorbel:group:Lamps'), 'the alias to go');
  await setVisibility('visible');
  await waitFor(async () => (await connection(page)) === 'live', 'Live');
  await page.getByRole('button', { name: 'Groups', exact: true }).click();
  await waitFor(async () => {
    const lamps = (await shownSections(page)).find(([key]) => key === 'Lamps');
    return lamps !== undefined && !lamps[1].includes(seeded.desk);
  }, 'the desk lamp to leave the group');
  await context.close();
});

test('a socket silent for 40 s is taken for dead and opened again; the server’s quiet-time message keeps it', async () => {
  const context = await home.browser.newContext({ viewport: desktop });
  const page = await context.newPage();
  await page.clock.install();
  // Each socket the page opens, with a switch that drops what the server sends on it.
  const sockets: { route: WebSocketRoute; muted: boolean }[] = [];
  await page.routeWebSocket('**/subscribe-simple', (route) => {
    const socket = { route, muted: false };
    sockets.push(socket);
    route.connectToServer().onMessage((message) => {
      if (!socket.muted) route.send(message);
    });
  });
  // Counts the messages the page's sockets deliver, so the test knows when one has arrived.
  await page.addInitScript(() => {
    const Original = window.WebSocket;
    const counted = { messages: 0 };
    Object.assign(window, { counted });
    window.WebSocket = class extends Original {
      constructor(...args: ConstructorParameters<typeof WebSocket>) {
        super(...args);
        this.addEventListener('message', () => (counted.messages += 1));
      }
    };
  });
  const delivered = () => page.evaluate(() => (window as unknown as { counted: { messages: number } }).counted.messages);
  await page.goto(home.server.url);
  await waitFor(async () => (await connection(page)) === 'live', 'Live');
  await page.clock.pauseAt(Date.now() + 1000);
  sockets[0].muted = true;
  await page.clock.runFor(30000);
  const before = await delivered();
  sockets[0].route.send(JSON.stringify({ devices: {}, assignments: {}, scripts: {}, triggers: {}, hubs: {}, variables: {} }));
  await waitFor(async () => (await delivered()) > before, 'the quiet-time message to arrive');
  await page.clock.runFor(30000);
  assert.equal(await connection(page), 'live', '30 s after the quiet-time message');
  assert.equal(sockets.length, 1);
  await page.clock.runFor(11000);
  assert.equal(await connection(page), 'reconnecting', '41 s after the last message');
  await page.clock.runFor(3000);
  await waitFor(() => sockets.length === 2, 'a new socket');
  await waitFor(async () => (await connection(page)) === 'live', 'Live again');
  await context.close();
});

test('a gateway that stops answering leaves its lamps stale after a restart, until it answers again', async () => {
  const lights = () => home.server.state().then((s) => Object.values(s.devices as Record<string, any>).filter((d) => d.id.startsWith(`${home.tradfriGateway}:`) && d.hwState));
  assert.ok((await lights()).length > 0);
  await home.server.stop();
  home.simulator.program.child.kill('SIGSTOP');
  try {
    await home.server.restart();
    const { context, page } = await homePage(home);
    const some = (await lights())[0].id as string;
    await page.locator(`[data-device-id="${some}"] .badge`, { hasText: 'Stale' }).waitFor();
    assert.match(await cardName(page, some), /Stale/);
    home.simulator.program.child.kill('SIGCONT');
    await waitFor(async () => (await page.locator(`[data-device-id="${some}"] .badge`, { hasText: 'Stale' }).count()) === 0, 'the lamp to be live again', 60000);
    await context.close();
  } finally {
    home.simulator.program.child.kill('SIGCONT');
  }
});
