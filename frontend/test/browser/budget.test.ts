// The budgets, measured and reported (never asserted on time): the bundle's size, the first
// render of a 300-device home, and how long a colour picked on the wheel takes to reach the hub.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { Database, hueApi, launchBrowser, report, Server, sourceDir, storedKey, waitFor } from './harness.ts';
import { hardwareState, startHome, tradfriColourBulb, type TestHome } from './home.ts';
import { homePage } from './pages.ts';

test('the built JS and CSS, gzipped', () => {
  const dir = join(sourceDir(), 'frontend/build/assets');
  let total = 0;
  for (const name of readdirSync(dir)) if (/\.(js|css)$/.test(name)) total += gzipSync(readFileSync(join(dir, name)), { level: 9 }).length;
  report(`bundle: ${(total / 1024).toFixed(1)} KiB of JS+CSS gzipped (budget 200 KiB)`);
  assert.ok(total <= 200 * 1024);
});

test('first render of a home of 300 devices', async () => {
  const database = await Database.create();
  const rooms = ['Kitchen', 'Living room', 'Office', 'Hall', 'Bedroom', 'Bath', 'Garden', 'Attic', 'Garage', 'Porch'];
  const rows: string[] = [];
  const hex = (text: string) => `X'${Buffer.from(text).toString('hex')}'`;
  for (let i = 0; i < 300; i++) {
    const id = `hue:127.0.0.250:lamp${String(i).padStart(3, '0')}`;
    const state = hardwareState(id, `Lamp ${i}`, { state: { power: i % 4 !== 0, temperature: null, intensity: (i % 10) / 10 + 0.1, color: `hs:${(i * 37) % 360}.00,0.800` } });
    rows.push(`INSERT INTO device_info (id, kind, data) VALUES (${hex(id)}, ${hex('hardware_state')}, ${hex(JSON.stringify(state))});`);
    rows.push(`INSERT INTO device_alias (id, alias) VALUES (${hex(id)}, ${hex(`quorbel:room:${rooms[i % rooms.length]}`)});`);
  }
  database.run(rows.join('\n'));
  const [server, browser] = await Promise.all([Server.start(database), launchBrowser()]);
  try {
    await waitFor(async () => Object.keys((await server.state()).devices).length === 300, 'the replay of 300 devices', 60000);
    const samples: number[] = [];
    for (let run = 0; run < 3; run++) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      const page = await context.newPage();
      await page.goto(server.url);
      await page.waitForFunction(() => document.querySelectorAll('[data-device-id]').length === 300, undefined, { timeout: 30000 });
      samples.push(await page.evaluate(() => performance.now()));
      await context.close();
    }
    samples.sort((a, b) => a - b);
    report(`first render of 300 devices: ${samples.map((s) => `${Math.round(s)} ms`).join(', ')} from navigation (median ${Math.round(samples[1])} ms; budget 1000 ms)`);
  } finally {
    await browser.close();
    await server.stop();
    database.drop();
  }
});

let home: TestHome;
before(async () => {
  home = await startHome({ hue: true });
});
after(async () => {
  await home?.close();
});

test('a colour released on the wheel, to the server and to the simulated gateway', async () => {
  const state = await home.server.state();
  const light = tradfriColourBulb(home, state);
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(light)}`);
  const wheel = page.locator('[data-wheel]');
  await wheel.scrollIntoViewIfNeeded();
  const box = (await wheel.boundingBox())!;
  const toServer: number[] = [];
  const toGateway: number[] = [];
  for (const [x, y] of [[0.2, 0.5], [0.8, 0.5], [0.5, 0.2]]) {
    // Read before the press: the press itself posts the colour, and the release, at the same
    // point, does not post it again.
    const before = (await home.server.device(light))!;
    await page.mouse.move(box.x + box.width * x, box.y + box.height * y);
    await page.mouse.down();
    const released = Date.now();
    await page.mouse.up();
    const desired = await waitFor(async () => {
      const now = (await home.server.device(light))!.desiredState;
      return now && JSON.stringify(now) !== JSON.stringify(before.desiredState) ? now : undefined;
    }, 'the desired state', 10000);
    toServer.push(Date.now() - released);
    await waitFor(async () => (await home.server.device(light))!.hwState.state.color === desired.color, 'the gateway to report the colour', 30000);
    toGateway.push(Date.now() - released);
  }
  report(`colour on release: ${toServer.map((t) => `${t} ms`).join(', ')} to the server's desired state; ${toGateway.map((t) => `${t} ms`).join(', ')} until the simulated TRÅDFRI gateway reports it back (budget 300 ms to the lamp)`);
  await context.close();
});

test('a colour released on the wheel, to the simulated Hue lamp', async () => {
  const bridge = home.hueBridge!;
  const address = bridge.slice('hue:'.length);
  const key = storedKey(home.database, bridge);
  const lights = (await hueApi(address, key, 'GET', '/clip/v2/resource/light')).data as { id: string; owner: { rid: string }; color?: { xy: { x: number; y: number } } }[];
  const light = lights.find((l) => l.color)!;
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(`${bridge}:${light.owner.rid}`)}`);
  const wheel = page.locator('[data-wheel]');
  await wheel.scrollIntoViewIfNeeded();
  const box = (await wheel.boundingBox())!;
  const shown = async () =>
    JSON.stringify(((await hueApi(address, key, 'GET', '/clip/v2/resource/light')).data as typeof lights).find((l) => l.id === light.id)!.color!.xy);
  const samples: number[] = [];
  for (const [x, y] of [[0.2, 0.5], [0.8, 0.5], [0.5, 0.2], [0.5, 0.8], [0.3, 0.3]]) {
    const before = await shown();
    await page.mouse.move(box.x + box.width * x, box.y + box.height * y);
    await page.mouse.down();
    const released = Date.now();
    await page.mouse.up();
    await waitFor(async () => (await shown()) !== before, 'the lamp to change', 10000);
    samples.push(Date.now() - released);
  }
  samples.sort((a, b) => a - b);
  report(`colour on release to the simulated Hue lamp: ${samples.map((t) => `${t} ms`).join(', ')} (median ${samples[2]} ms; budget 300 ms)`);
  await context.close();
});
