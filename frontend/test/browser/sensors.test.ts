// What the home reports by itself, driven from the simulator page as a person at home would: a
// lamp the bridge cannot reach, a thermometer steering a value-range effect and a temperature
// trigger, and a dimmer button firing a trigger built in the trigger editor.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import type { Page } from 'playwright-core';
import { parseColor, toHS } from '../../src/lib/color.ts';
import { hueApi, storedKey, waitFor } from './harness.ts';
import { startHome, type TestHome } from './home.ts';
import { cardName, esc, homePage } from './pages.ts';

let home: TestHome;
// The bridge's own ids of what the tests use, and the server's ids of their devices.
let lamp: { light: string; id: string };
let thermometer: { sensor: string; id: string };
let dimmer: { onButton: string; id: string };

before(async () => {
  home = await startHome({ hue: true, page: true });
  const bridge = home.hueBridge!;
  const clip = async (kind: string) =>
    (await hueApi(bridge.slice('hue:'.length), storedKey(home.database, bridge), 'GET', `/clip/v2/resource/${kind}`)).data as {
      id: string;
      owner: { rid: string };
      color?: { gamut?: unknown };
      metadata?: { control_id?: number };
    }[];
  const light = (await clip('light')).find((l) => l.color?.gamut)!;
  lamp = { light: light.id, id: `${bridge}:${light.owner.rid}` };
  const sensor = (await clip('temperature'))[0];
  thermometer = { sensor: sensor.id, id: `${bridge}:${sensor.owner.rid}` };
  const buttons = await clip('button');
  // A dimmer switch: four buttons on one device, "On" being the first.
  const owner = buttons.find((b) => buttons.filter((o) => o.owner.rid === b.owner.rid).length === 4)!.owner.rid;
  dimmer = { onButton: buttons.find((b) => b.owner.rid === owner && b.metadata?.control_id === 1)!.id, id: `${bridge}:${owner}` };
});
after(async () => {
  await home?.close();
});

const celsius = async (): Promise<number | undefined> => (await home.server.device(thermometer.id))?.sensors?.temperature;

// Warms or cools the thermometer a degree at a time until the server has heard `wanted`.
async function bringTemperatureTo(wanted: (t: number) => boolean, change: 1 | -1): Promise<number> {
  for (;;) {
    const now = await waitFor(celsius, 'a temperature');
    if (wanted(now)) return now;
    await home.simulator.act('hue', { temperature: thermometer.sensor, change });
    await waitFor(async () => (await celsius()) !== now, 'the server to hear the new temperature');
  }
}

const hueOf = (rgb: { red: number; green: number; blue: number }): number => toHS({ rgb })!.hue;
const lampHue = async (): Promise<number | undefined> => {
  const rgb = (await home.server.device(lamp.id))?.desiredColorRgb;
  return rgb ? hueOf(rgb) : undefined;
};
const near = (a: number, b: number) => Math.abs(((a - b + 540) % 360) - 180) < 15;

test('a lamp its bridge cannot reach says so in words and in its label, until it is back', async () => {
  const { context, page } = await homePage(home);
  const badge = page.locator(`[data-device-id="${lamp.id}"] .badge`, { hasText: 'Unreachable' });
  await home.simulator.act('hue', { lamp: lamp.light, reachable: false });
  await badge.waitFor();
  assert.match(await cardName(page, lamp.id), /Unreachable/);
  assert.equal((await home.server.device(lamp.id))!.hwState.unreachable, true);
  await home.simulator.act('hue', { lamp: lamp.light, reachable: true });
  await badge.waitFor({ state: 'detached' });
  assert.doesNotMatch(await cardName(page, lamp.id), /Unreachable/);
  await context.close();
});

test('a value-range effect built in the editor follows the thermometer: its first state at 19 °C, its last at 26 °C', async () => {
  const match = `{${esc(thermometer.id)},${esc(lamp.id)}}`;
  const { context, page } = await homePage(home, `#/assign?match=${encodeURIComponent(match)}`);
  await page.getByLabel('Kind').selectOption('vrange');
  await page.getByLabel('First state at or below', { exact: true }).fill('20');
  await page.getByLabel('Last state at or above', { exact: true }).fill('25');
  await page.getByLabel('Last state at or above', { exact: true }).blur();
  await waitFor(async () => (await page.locator('[data-preview] [data-count]').innerText().catch(() => '')) === '2', 'the preview of both devices');
  await page.locator('[data-apply]').click();
  const effect = await waitFor(async () => {
    const s = await home.server.state();
    return s.assignments[s.devices[lamp.id]?.assignment]?.effect?.vrange;
  }, 'the effect to run');
  const [first, last] = (effect.states as { color: string }[]).map((s) => toHS(parseColor(s.color).color!)!.hue);

  for (const [wanted, change, hue, stop] of [
    [(t: number) => t <= 19, -1, first, 'first'],
    [(t: number) => t >= 26, 1, last, 'last'],
  ] as const) {
    const reached = await bringTemperatureTo(wanted, change);
    await waitFor(async () => {
      const h = await lampHue();
      return h !== undefined && near(h, hue);
    }, `the lamp to take the ${stop} state at ${reached} °C`);
  }
  const s = await home.server.state();
  const value = s.assignments[s.devices[lamp.id].assignment].variables['temperature.avg'];
  await page.goto(`${home.server.url}#/why/${encodeURIComponent(lamp.id)}`);
  await page.locator('[data-owner]', { hasText: `temperature.avg, now ${Number(value).toFixed(1)}` }).waitFor();
  await context.close();
});

// Fills in a trigger that runs one assign line of `brightness` % on the lamp, and saves it.
async function saveTrigger(page: Page, name: string, fill: () => Promise<void>, brightness: number): Promise<string> {
  await page.getByLabel('Name', { exact: true }).fill(name);
  await fill();
  await page.getByLabel('Run on devices', { exact: true }).fill(esc(lamp.id));
  await page.locator('#pre-add').selectOption('assign');
  const field = page.locator('[data-line="assign"] [data-state-row="0"]').getByLabel('Brightness %');
  await field.fill(String(brightness));
  await field.blur();
  await page.locator('[data-save]').click();
  return waitFor(async () => Object.values((await home.server.state()).triggers as Record<string, { id: string; name: string }>).find((t) => t.name === name)?.id, `${name} to be stored`);
}

const lampBrightness = async (): Promise<number | undefined> => {
  const s = await home.server.state();
  return s.assignments[s.devices[lamp.id]?.assignment]?.effect?.solid?.states[0].intensity;
};

test('a button trigger built in the editor runs when the dimmer’s On is pressed, and says when it last ran', async () => {
  const { context, page } = await homePage(home, '#/triggers/');
  const id = await saveTrigger(page, 'Dimmer on', async () => {
    await page.getByLabel('When').selectOption('Button');
    await page.getByLabel('Of devices', { exact: true }).fill(esc(dimmer.id));
    // The buttons offered are those the matched dimmer reports.
    await page.getByLabel('Button', { exact: true }).selectOption('On');
  }, 45);
  const trigger = (await home.server.state()).triggers[id];
  assert.deepEqual([trigger.event, trigger.deviceMatch, trigger.parameter], ['Button', esc(dimmer.id), 'On']);
  assert.equal(trigger.lastRun, null);
  await home.simulator.act('hue', { press: dimmer.onButton });
  await waitFor(async () => (await lampBrightness()) === 0.45, 'the trigger to assign the lamp');
  await page.locator('li', { hasText: 'Dimmer on' }).filter({ hasText: /last ran/ }).waitFor();
  await context.close();
});

test('a temperature trigger runs on a report at or above its threshold', async () => {
  const start = await waitFor(celsius, 'a temperature');
  const { context, page } = await homePage(home, '#/triggers/');
  await saveTrigger(page, 'Warm', async () => {
    await page.getByLabel('When').selectOption('TemperatureAbove');
    await page.getByLabel('Of devices', { exact: true }).fill(esc(thermometer.id));
    await page.getByLabel('Temperature (°C)').fill(String(start + 0.5));
  }, 35);
  assert.notEqual(await lampBrightness(), 0.35);
  await bringTemperatureTo((t) => t >= start + 0.5, 1);
  await waitFor(async () => (await lampBrightness()) === 0.35, 'the trigger to assign the lamp');
  await context.close();
});
