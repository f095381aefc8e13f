// Home as a household uses it, against the simulated Hue bridge and TRÅDFRI gateway: a room
// switched off and dimmed from its header, a lamp toggled by a tap, a scene run from its tile,
// pins kept in the browser, pickers in place of typed patterns, and "why" naming the trigger and
// script that set a lamp.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import type { Page } from 'playwright-core';
import { hueApi, storedKey, waitFor } from './harness.ts';
import { startHome, type TestHome } from './home.ts';
import { esc, homePage, postedCommands } from './pages.ts';

let home: TestHome;
// The lounge: two Hue lamps and a TRÅDFRI bulb, with the bridge's dimmer on the wall.
let lamps: string[];
let dimmer: { id: string; onButton: string };
// The bridge's light resource of each Hue lamp of the lounge, by the server's ID.
const hueLights = new Map<string, string>();

type Light = { id: string; owner: { rid: string }; on: { on: boolean }; dimming?: { brightness: number }; color?: unknown };
const clip = async (kind: string): Promise<any[]> =>
  (await hueApi(home.hueBridge!.slice('hue:'.length), storedKey(home.database, home.hueBridge!), 'GET', `/clip/v2/resource/${kind}`)).data;

before(async () => {
  home = await startHome({ hue: true, page: true });
  const bridge = home.hueBridge!;
  const state = await home.server.state();
  const live = (prefix: string) =>
    Object.values(state.devices as Record<string, { id: string; hwState?: { supportFlags: number; stale?: boolean } }>)
      .filter((d) => d.id.startsWith(prefix) && d.hwState && !d.hwState.stale && (d.hwState.supportFlags & 3) === 3)
      .map((d) => d.id);
  const lights = (await clip('light')) as Light[];
  const hue = live(`${bridge}:`).filter((id) => lights.some((l) => `${bridge}:${l.owner.rid}` === id && l.dimming));
  lamps = [...hue.slice(0, 2), live(`${home.tradfriGateway}:`)[0]];
  for (const id of hue.slice(0, 2)) hueLights.set(id, lights.find((l) => `${bridge}:${l.owner.rid}` === id)!.id);
  const buttons = (await clip('button')) as { id: string; owner: { rid: string }; metadata?: { control_id?: number } }[];
  const owner = buttons.find((b) => buttons.filter((o) => o.owner.rid === b.owner.rid).length === 4)!.owner.rid;
  dimmer = { id: `${bridge}:${owner}`, onButton: buttons.find((b) => b.owner.rid === owner && b.metadata?.control_id === 1)!.id };
  for (const id of [...lamps, dimmer.id]) await home.server.command('addAlias', { match: esc(id), alias: 'quorbel:room:Lounge' });
  await waitFor(async () => {
    const s = await home.server.state();
    return [...lamps, dimmer.id].every((id) => s.devices[id].aliases.includes('quorbel:room:Lounge'));
  }, 'the lounge');
});
after(async () => {
  await home?.close();
});

// What each lounge lamp shows at its hub: on, and its brightness from 0 to 1.
async function atTheHubs(): Promise<Map<string, { on: boolean; brightness: number }>> {
  const shown = new Map<string, { on: boolean; brightness: number }>();
  const lights = (await clip('light')) as Light[];
  for (const [id, light] of hueLights) {
    const l = lights.find((x) => x.id === light)!;
    shown.set(id, { on: l.on.on, brightness: (l.dimming?.brightness ?? 100) / 100 });
  }
  for (const lamp of (await home.simulator.view('tradfri')).lamps as { id: string; on: boolean; brightness?: number }[]) {
    const id = `${home.tradfriGateway}:${lamp.id}`;
    if (lamps.includes(id)) shown.set(id, { on: lamp.on, brightness: lamp.brightness ?? 1 });
  }
  return shown;
}

const lounge = (page: Page) => page.locator('[data-section="Lounge"]');
const manual = (change: { power?: boolean; intensity?: number }) => ({
  manual: { power: change.power ?? null, color: null, intensity: change.intensity ?? null, temperature: null },
});

async function setRange(page: Page, selector: string, value: number): Promise<void> {
  await page.locator(selector).evaluate((input, v) => {
    const range = input as HTMLInputElement;
    range.value = String(v);
    range.dispatchEvent(new Event('input', { bubbles: true }));
    range.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

test('a room’s switch turns its lamps off at the hubs with one assign of power alone, its slider sets 30 %, and a tap toggles one lamp', async () => {
  await home.server.command('assign', { match: 'quorbel:room:Lounge', effect: manual({ power: true, intensity: 1 }) });
  await waitFor(async () => [...(await atTheHubs()).values()].every((l) => l.on), 'the lounge to be lit');
  const { context, page } = await homePage(home);
  const posted = postedCommands(page);
  await lounge(page).locator('[data-room-state="on"]').waitFor();

  await lounge(page).locator('[data-room-switch]').click();
  await waitFor(() => posted.length === 1, 'the room’s assign');
  assert.deepEqual(posted[0], { assign: { match: 'quorbel:room:Lounge', effect: manual({ power: false }), origin: 'ui' } });
  await waitFor(async () => [...(await atTheHubs()).values()].every((l) => !l.on), 'every lounge lamp to be off at its hub', 30000);
  await lounge(page).locator('[data-room-state="off"]').waitFor();

  await lounge(page).locator('[data-room-switch]').click();
  await waitFor(async () => [...(await atTheHubs()).values()].every((l) => l.on), 'the lounge on again', 30000);
  await lounge(page).locator('[data-room-state="on"]').waitFor();
  const sent = posted.length;
  await setRange(page, '[data-section="Lounge"] [data-room-brightness]', 30);
  await waitFor(() => posted.length > sent, 'the brightness');
  assert.deepEqual(posted.at(-1), { assign: { match: 'quorbel:room:Lounge', effect: manual({ intensity: 0.3 }), origin: 'ui' } });
  await waitFor(async () => [...(await atTheHubs()).values()].every((l) => l.on && Math.abs(l.brightness - 0.3) < 0.02), 'every lounge lamp at 30 %', 30000);

  const [tapped, ...others] = lamps;
  await page.locator(`[data-device-toggle="${tapped}"]`).click();
  await waitFor(() => posted.at(-1)?.assign?.match === esc(tapped), 'the tap’s assign');
  assert.deepEqual(posted.at(-1), { assign: { match: esc(tapped), effect: manual({ power: false }), origin: 'ui' } });
  await waitFor(async () => {
    const shown = await atTheHubs();
    return !shown.get(tapped)!.on && others.every((id) => shown.get(id)!.on);
  }, 'the tapped lamp alone to go off', 30000);
  await lounge(page).locator('[data-room-state="mixed"]').waitFor();
  await page.locator(`[data-device-toggle="${tapped}"][aria-pressed="false"]`).waitFor();
  await context.close();
});

test('a scene runs from its tile, and pinned rooms and scenes stay at the top after a reload', async () => {
  await home.server.command('updateScript', { name: 'Movie night', lines: [{ assign: { match: 'quorbel:room:Lounge', effect: manual({ power: true, intensity: 0.2 }) } }] });
  const { context, page } = await homePage(home);
  const posted = postedCommands(page);
  const tile = page.locator('[data-scenes] [data-scene="Movie night"]');
  await tile.click();
  await waitFor(() => posted.length === 1, 'the scene’s run');
  assert.deepEqual(posted[0], { executeScript: { name: 'Movie night', match: '**' } });
  await waitFor(async () => {
    const s = await home.server.state();
    return lamps.every((id) => s.assignments[s.devices[id].assignment]?.origin === 'script:Movie night');
  }, 'the scene to drive the lounge');
  await waitFor(async () => [...(await atTheHubs()).values()].every((l) => l.on && Math.abs(l.brightness - 0.2) < 0.02), 'the lounge at 20 %', 30000);

  await page.locator('[data-section="Lounge"] [data-pin="room:Lounge"]').click();
  await page.locator('[data-scenes] [data-pin="scene:Movie night"]').click();
  await page.reload();
  const favourites = page.locator('[data-favourites]');
  await favourites.locator('[data-favourite-place="Lounge"] [data-room-switch]').waitFor();
  await favourites.locator('[data-scene="Movie night"]').waitFor();
  // Above every room.
  const [top, room] = await Promise.all([favourites.boundingBox(), lounge(page).boundingBox()]);
  assert.ok(top!.y < room!.y);
  await context.close();
});

test('pickers alone make a room’s gradient over its lamps, a script line and a trigger on the dimmer; why names the trigger and its script', async () => {
  const { context, page } = await homePage(home, '#/assign?match=');
  const chip = page.locator('#assign-match').locator('xpath=..').locator('[data-chip="room:Lounge"]');
  await chip.click();
  // Lamps only: the dimmer on the wall takes no place in the gradient.
  await waitFor(async () => (await page.locator('[data-preview] [data-count]').innerText()) === String(lamps.length), 'the lounge’s lamps');
  await page.locator('[data-apply]').click();
  await waitFor(async () => {
    const s = await home.server.state();
    const a = s.assignments[s.devices[lamps[0]].assignment];
    return a?.effect?.gradient && [...a.deviceIds].sort().join() === [...lamps].sort().join();
  }, 'a gradient over the lounge’s lamps alone');
  await page.locator('[data-lamps-only]').first().uncheck();
  await chip.click();
  await waitFor(async () => (await page.locator('[data-preview] [data-count]').innerText()) === String(lamps.length + 1), 'the whole lounge');

  await page.goto(`${home.server.url}#/scripts/`);
  await page.getByLabel('Name', { exact: true }).fill('Lounge glow');
  await page.locator('#script-add').selectOption('assign');
  await page.locator('[data-line="assign"] [data-chip="room:Lounge"]').click();
  await page.locator('[data-save]').click();
  const stored = await waitFor(async () => (await home.server.state()).scripts['Lounge glow'], 'the script');
  // The line names the lounge's lamps, one by one.
  const named = (stored[0].assign.match as string).replace(/^\{|\}$/g, '').split(',').map((e) => e.replace(/\\(.)/g, '$1'));
  assert.deepEqual(named.sort(), [...lamps].sort(), stored[0].assign.match);

  await page.goto(`${home.server.url}#/triggers/`);
  await page.getByLabel('Name', { exact: true }).fill('Dimmer movie');
  await page.getByLabel('When').selectOption('Button');
  const offered = await page.locator('#trigger-devices').locator('xpath=..').locator('[data-chip^="device:"]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.chip!.slice('device:'.length)));
  assert.ok(offered.includes(dimmer.id), 'the dimmer is offered');
  assert.deepEqual(offered.filter((id) => lamps.includes(id)), [], 'lamps are not offered for a button');
  await page.locator('#trigger-devices').locator('xpath=..').locator(`[data-chip="device:${dimmer.id}"]`).click();
  await page.getByLabel('Button', { exact: true }).selectOption('On');
  await page.getByLabel('Script', { exact: true }).selectOption('Movie night');
  await page.locator('[data-save]').click();
  const trigger = await waitFor(async () => Object.values((await home.server.state()).triggers as Record<string, any>).find((t) => t.name === 'Dimmer movie'), 'the trigger');
  assert.deepEqual([trigger.event, trigger.deviceMatch, trigger.parameter, trigger.scriptName], ['Button', esc(dimmer.id), 'On', 'Movie night']);

  await home.simulator.act('hue', { press: dimmer.onButton });
  await waitFor(async () => {
    const s = await home.server.state();
    return s.assignments[s.devices[lamps[0]].assignment]?.origin === `trigger:${trigger.id}`;
  }, 'the trigger to set the lounge');
  await page.goto(`${home.server.url}#/why/${encodeURIComponent(lamps[0])}`);
  await page.locator('[data-source]', { hasText: 'set by the trigger “Dimmer movie” running the script “Movie night”' }).waitFor();
  await context.close();
});
