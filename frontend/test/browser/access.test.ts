// Who can use it and how it tells the truth: axe-core over every screen in both themes and at
// phone size, the device pane at 200 % zoom, a held arrow key throttled like a drag, colours
// beyond the wheel said in words, a white-only lamp's reason on Why and in the preview, and the
// German texts for a German browser.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { desktop, phone, waitFor, type Database } from './harness.ts';
import { hardwareState, hueBridge, seedHome, seeded, startHome, type TestHome } from './home.ts';
import { esc, homePage, postedCommands } from './pages.ts';
import { parseColor, toXY } from '../../src/lib/color.ts';
import { effectState } from '../../src/lib/effects.ts';
import { fitState } from '../../src/lib/fit.ts';
import type { Device, Effect } from '../../src/lib/model.ts';

// A lamp whose own report is a red more saturated than sRGB holds, and a white-only one.
const vivid = `${hueBridge}:vivid`;
const white = `${hueBridge}:white`;

let home: TestHome;
before(async () => {
  home = await startHome({}, (database: Database) => {
    seedHome(database);
    database.storeDevice(hardwareState(vivid, 'Vivid lamp', { state: { power: true, temperature: null, intensity: 0.8, color: 'xy:0.5614,0.4058' } }));
    database.storeDevice(hardwareState(white, 'White bulb', { colorFlags: 16, colorGamut: undefined, colorKelvinRange: [2200, 6500], state: { power: true, temperature: null, intensity: 0.8, color: 'k:2710' } }));
    database.storeAlias(white, 'quorbel:room:Office');
  });
});
after(async () => {
  await home?.close();
});

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

async function seriousViolations(page: Page): Promise<string[]> {
  await page.addScriptTag({ content: axeSource });
  const violations = (await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: Document, options: object) => Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }> } }).axe;
    return (await axe.run(document, { resultTypes: ['violations'] })).violations;
  })) as { id: string; impact: string; nodes: { target: string[] }[] }[];
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')} (${v.nodes.length})`);
}

test('axe finds nothing serious on any screen, in both themes and at phone size', async () => {
  const hashes = [
    '#/',
    `#/device/${encodeURIComponent(seeded.desk)}`,
    `#/assign?match=${encodeURIComponent('quorbel:room:Living room')}`,
    '#/assignments',
    `#/why/${encodeURIComponent(seeded.desk)}`,
    '#/scripts',
    '#/triggers',
    '#/hubs',
    '#/settings',
  ];
  await home.server.command('assign', { match: 'quorbel:room:Living room', effect: { gradient: { states: [{ power: true, temperature: null, intensity: 1, color: 'hs:0.00,1.000' }, { power: true, temperature: null, intensity: 1, color: 'hs:240.00,1.000' }], animationMs: 0, reverse: false, interpolate: true } } });
  await home.server.command('updateScript', { name: 'Evening', lines: [{ assign: { match: 'quorbel:room:Office', effect: { manual: { power: true, color: 'k:2700', intensity: 0.5, temperature: null } } } }] });
  const found: string[] = [];
  for (const [label, options] of [
    ['light desktop', { viewport: desktop, colorScheme: 'light' }],
    ['dark desktop', { viewport: desktop, colorScheme: 'dark' }],
    ['light phone', { viewport: phone, colorScheme: 'light', isMobile: true, hasTouch: true }],
    ['dark phone', { viewport: phone, colorScheme: 'dark', isMobile: true, hasTouch: true }],
  ] as const) {
    const { context, page } = await homePage(home, '#/', options);
    for (const hash of hashes) {
      await page.goto(`${home.server.url}${hash}`);
      await page.locator('h1, [data-sheet]').first().waitFor();
      for (const line of await seriousViolations(page)) found.push(`${label} ${hash}: ${line}`);
    }
    await context.close();
  }
  assert.deepEqual(found, []);
});

test('at 200 % zoom the device pane from 320 CSS px shows every control whole', async () => {
  // A 640 px window at 200 % is 320 CSS px wide: the phone sheet; 1280 px at 200 % is the pane.
  for (const width of [320, 640]) {
    const { context, page } = await homePage(home, `#/device/${encodeURIComponent(seeded.desk)}`, { viewport: { width, height: 700 }, deviceScaleFactor: 2 });
    const sheet = page.locator('[data-sheet]');
    await sheet.locator('[data-wheel]').waitFor();
    const cut = await sheet.evaluate((pane) => {
      const box = pane.getBoundingClientRect();
      return [...pane.querySelectorAll<HTMLElement>('button, a[href], input, select, [role=slider], [role=switch]')]
        .filter((e) => e.getClientRects().length > 0 && !e.closest('.visually-hidden'))
        .map((e) => ({ e, r: e.getBoundingClientRect() }))
        .filter(({ r }) => r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.width < 24)
        .map(({ e, r }) => `${e.tagName.toLowerCase()} ${e.getAttribute('aria-label') ?? e.textContent?.trim().slice(0, 20)} ${Math.round(r.left)}–${Math.round(r.right)} in ${Math.round(box.left)}–${Math.round(box.right)}`);
    });
    assert.deepEqual(cut, [], `${width} px`);
    assert.ok(await sheet.evaluate((pane) => pane.scrollWidth <= pane.clientWidth + 1), `${width} px: the pane scrolls sideways`);
    await context.close();
  }
});

test('a held arrow key on the wheel sends as a drag does: a few assigns, the last with the final hue', async () => {
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(seeded.sofa)}`);
  const posted = postedCommands(page);
  const wheel = page.locator('[data-wheel]');
  await wheel.focus();
  // About a second of key repeats at 30 a second.
  for (let i = 0; i < 30; i++) {
    await wheel.dispatchEvent('keydown', { key: 'ArrowRight', repeat: i > 0 });
    await page.waitForTimeout(33);
  }
  await wheel.dispatchEvent('keyup', { key: 'ArrowRight' });
  const hue = Number(await page.locator('.hue-range').inputValue());
  await waitFor(() => posted.some((p) => p.assign?.effect?.manual?.color?.startsWith(`hs:${hue}.00,`)), 'the final hue to be sent');
  assert.ok(posted.length <= 7, `${posted.length} assigns for 30 key repeats`);
  await context.close();
});

test('a colour beyond the wheel shows at most 100 % and says so; a white-only lamp’s reason is on Why and in the preview', async () => {
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(vivid)}`);
  const saturation = Number(await page.locator('.sat-range').inputValue());
  assert.ok(saturation <= 100, `saturation ${saturation} %`);
  await page.locator('[data-beyond-wheel]', { hasText: 'more saturated than the wheel shows' }).waitFor();
  const marker = await page.locator('[data-wheel] .marker').evaluate((m) => [parseFloat((m as HTMLElement).style.left), parseFloat((m as HTMLElement).style.top)]);
  assert.ok(Math.hypot(marker[0] - 50, marker[1] - 50) <= 50.01, `the marker at ${marker} is outside the wheel`);

  // Red to blue on the white bulb: the server sends it no colour, and both screens say why.
  const redToBlue = { gradient: { states: [{ power: true, temperature: null, intensity: 1, color: 'hs:0.00,1.000' }, { power: true, temperature: null, intensity: 1, color: 'hs:240.00,1.000' }], animationMs: 0, reverse: false, interpolate: true } };
  await home.server.command('assign', { match: esc(white), effect: redToBlue });
  const desired = await waitFor(async () => (await home.server.device(white))?.desiredState, 'the server’s fitting');
  assert.equal(desired.color, null);
  await page.goto(`${home.server.url}#/why/${encodeURIComponent(white)}`);
  await page.locator('[data-reasons]', { hasText: 'can show only whites' }).waitFor();
  await page.goto(`${home.server.url}#/assign?match=${encodeURIComponent(esc(white))}`);
  await page.getByLabel('Kind').selectOption('gradient');
  await page.locator(`[data-preview-device="${white}"] [data-preview-notes]`, { hasText: 'can show only whites' }).waitFor();
  await context.close();
});

// The preview's fitting is the enforcer's: each lamp of a gradient over lamps of every kind
// (colour, white-only, panels) gets the colour the server asks of it.
test('the preview fits each lamp of an effect as the server does', async () => {
  const effect: Effect = { gradient: { states: [{ power: true, temperature: null, intensity: 1, color: 'hs:0.00,1.000' }, { power: true, temperature: null, intensity: 0.5, color: 'k:2700' }], animationMs: 0, reverse: false, interpolate: false } };
  await home.server.command('assign', { match: `{${[seeded.desk, seeded.sofa, seeded.spot, seeded.panelA, white, vivid].map(esc).join(',')}}`, effect });
  const state = await waitFor(async () => {
    const s = await home.server.state();
    const a = s.assignments[s.devices[white]?.assignment];
    return a?.effect?.gradient?.states?.[1]?.color === 'k:2700' && a.deviceIds.every((id: string) => s.devices[id].desiredState) ? s : undefined;
  }, 'the desired states');
  const assignment = state.assignments[state.devices[white].assignment];
  const xy = (text: string | null) => {
    const parsed = text ? parseColor(text) : undefined;
    return parsed && parsed.error === undefined ? toXY(parsed.color) : undefined;
  };
  for (const [index, id] of (assignment.deviceIds as string[]).entries()) {
    const device = state.devices[id] as Device;
    const asked = effectState(effect, index, assignment.deviceIds.length, 0);
    const ours = fitState(device, asked).state;
    const server = device.desiredState!;
    assert.equal(ours.intensity, server.intensity, id);
    if (ours.color === null || server.color === null || ours.color.startsWith('k:')) {
      assert.equal(ours.color, server.color, id);
    } else {
      const [a, b] = [xy(ours.color)!, xy(server.color)!];
      assert.ok(Math.abs(a.x - b.x) < 0.002 && Math.abs(a.y - b.y) < 0.002, `${id}: ${ours.color} against the server's ${server.color}`);
    }
  }
});

test('a German browser gets the German texts, numbers and times', async () => {
  const { context, page } = await homePage(home, '#/', { locale: 'de-DE' });
  await page.locator('h1', { hasText: 'Zuhause' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  await page.getByRole('link', { name: 'Auslöser' }).first().waitFor();
  assert.match(await page.locator(`[data-device-id="${seeded.dimmer}"]`).innerText(), /4 Tasten/);
  await page.goto(`${home.server.url}#/device/${encodeURIComponent(seeded.sofa)}`);
  await page.locator('[data-sheet] h3', { hasText: 'Steuerung' }).waitFor();
  // The setting wins over the browser, and the page comes back in it.
  await page.goto(`${home.server.url}#/settings`);
  await page.getByLabel('Sprache').selectOption('en');
  await page.locator('h1', { hasText: 'Settings' }).waitFor();
  await context.close();
});
