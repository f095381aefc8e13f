// The simulator page of quorbel4-hubsim in Debian's chromium: every lamp as its hub holds it,
// live, the page's buttons acting on the hubs as a person at home would, and a hub moved to
// another address or made to stop announcing itself. What the page shows
// is checked against the program's JSON view, and the view against what the page did.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import type { Browser, Page } from 'playwright-core';
import { launchBrowser, openPage, Program, reserveLoopback, screenshot, waitFor, type LoopbackAddress } from '../browser/harness.ts';
import { hubPorts } from '../browser/home.ts';

const hubsimBinary = (): string => {
  const binary = process.env.QUORBEL4_HUBSIM_BINARY;
  if (!binary) throw new Error('QUORBEL4_HUBSIM_BINARY is not set: run the tests through ./dev test');
  return binary;
};

interface Lamp {
  id: string;
  name: string;
  on: boolean;
  brightness: number;
  color: string;
  takesColor: boolean;
  reachable?: boolean;
}
interface HubView {
  index: number;
  kind: string;
  address: string;
  pairing: { open: boolean };
  lamps: Lamp[];
  notes: string[];
  announcing: boolean;
  movedFrom: string[];
}

let hubsim: Program;
const addresses: LoopbackAddress[] = [];
let pageUrl: string;
let browser: Browser;

async function views(): Promise<HubView[]> {
  const response = await fetch(`${pageUrl}hubs.json`);
  return ((await response.json()) as { hubs: HubView[] }).hubs;
}

async function view(kind: string): Promise<HubView> {
  return (await views()).find((hub) => hub.kind === kind)!;
}

const section = (page: Page, hub: HubView) => page.locator(`section[data-hub="${hub.index}"]`);
const card = (page: Page, hub: HubView, lamp: string) => section(page, hub).locator(`[data-lamp="${lamp}"]`);

before(async () => {
  for (const kind of ['hue', 'nanoleaf', 'tradfri'] as const) addresses.push(await reserveLoopback(hubPorts[kind]));
  const child = spawn(
    hubsimBinary(),
    ['--demo', '--page', '127.0.0.1:0', '--hue', addresses[0].text, '--nanoleaf', addresses[1].text, '--tradfri', addresses[2].text],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  hubsim = new Program('quorbel4-hubsim', child);
  await hubsim.waitForOutput('quorbel4-hubsim: ready');
  pageUrl = /simulator page on (http:\/\/\S+)/.exec(hubsim.output)![1];
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await hubsim?.stop();
  for (const address of addresses) address.release();
});

test('shows every lamp of every hub as the hub holds it, and follows changes live', async () => {
  const { context, page } = await openPage(browser, pageUrl);
  const hubs = await views();
  assert.deepEqual(hubs.map((hub) => hub.kind), ['hue', 'nanoleaf', 'tradfri']);
  for (const hub of hubs) {
    await waitFor(async () => (await section(page, hub).locator('[data-lamp]').count()) === hub.lamps.length, `the lamps of the ${hub.kind} hub`);
    for (const lamp of hub.lamps) {
      assert.equal(await card(page, hub, lamp.id).getAttribute('data-on'), String(lamp.on), lamp.name);
      assert.equal(await card(page, hub, lamp.id).getAttribute('data-color'), lamp.color, lamp.name);
    }
  }
  await page.locator('#status[data-live="true"]').waitFor();

  // Changed by another hand (the JSON interface here): the page shows it without a reload.
  const tradfri = await view('tradfri');
  const bulb = tradfri.lamps.find((lamp) => lamp.takesColor && !lamp.on)!;
  const response = await fetch(`${pageUrl}hubs/${tradfri.index}/act`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ lamp: bulb.id, on: true, color: '#ff0000', brightness: 1 }),
  });
  assert.equal(response.status, 200);
  const shown = (await view('tradfri')).lamps.find((lamp) => lamp.id === bulb.id)!;
  assert.equal(shown.on, true);
  await waitFor(async () => (await card(page, tradfri, bulb.id).getAttribute('data-color')) === shown.color, 'the new colour on the page');
  assert.equal(await card(page, tradfri, bulb.id).getAttribute('data-on'), 'true');
  await screenshot(page, 'simulator-page');
  await context.close();
});

test('its buttons press the link button, open pairing, press the dimmer, wave at the sensor, warm it, and change and unplug lamps by hand', async () => {
  const { context, page } = await openPage(browser, pageUrl);
  const hue = await view('hue');
  const nanoleaf = await view('nanoleaf');
  await section(page, hue).getByRole('button', { name: 'Press the link button' }).click();
  await waitFor(async () => (await view('hue')).pairing.open, 'the link button to open pairing');
  await section(page, hue).locator('.state.open').waitFor();
  await section(page, nanoleaf).getByRole('button', { name: 'Hold the power button (pairing mode)' }).click();
  await waitFor(async () => (await view('nanoleaf')).pairing.open, 'the controller to enter pairing mode');

  await section(page, hue).getByRole('button', { name: 'Hue Dimmer switch with 4 controls: On' }).click();
  await waitFor(async () => (await view('hue')).notes.includes('Hue Dimmer switch with 4 controls: On pressed'), 'the dimmer press');
  await section(page, hue).getByRole('button', { name: 'Wave at Hue motion sensor' }).click();
  await waitFor(async () => (await view('hue')).notes.includes('Hue motion sensor: motion'), 'the motion');
  await section(page, hue).locator('li', { hasText: 'Hue motion sensor: motion' }).waitFor();
  const temperature = (notes: string[]) => Number(/Hue motion sensor: (-?[0-9.]+) °C/.exec(notes.join('\n'))?.[1]);
  const before = temperature(hue.notes);
  await section(page, hue).getByRole('button', { name: 'Warm 1 °C at Hue motion sensor' }).click();
  await waitFor(async () => Math.abs(temperature((await view('hue')).notes) - (before + 1)) < 0.05, 'the sensor to read a degree warmer');

  // By hand: a lamp switched off, another given a colour with the picker.
  const lit = hue.lamps.find((lamp) => lamp.on)!;
  await card(page, hue, lit.id).getByRole('button', { name: `Switch off ${lit.name} by hand` }).click();
  await waitFor(async () => !(await view('hue')).lamps.find((lamp) => lamp.id === lit.id)!.on, 'the lamp to go off');
  await waitFor(async () => (await card(page, hue, lit.id).getAttribute('data-on')) === 'false', 'the page to show it off');
  const coloured = hue.lamps.find((lamp) => lamp.takesColor && lamp.id !== lit.id)!;
  await card(page, hue, coloured.id).locator('input[type=color]').fill('#0000ff');
  await waitFor(async () => {
    const lamp = (await view('hue')).lamps.find((candidate) => candidate.id === coloured.id)!;
    return lamp.on && /^#[0-3][0-9a-f][0-3][0-9a-f]ff$/.test(lamp.color);
  }, 'the lamp to turn blue');
  await card(page, hue, coloured.id).getByRole('button', { name: `Unplug ${coloured.name}` }).click();
  await waitFor(async () => (await view('hue')).lamps.find((lamp) => lamp.id === coloured.id)!.reachable === false, 'the lamp to become unreachable');
  await card(page, hue, coloured.id).getByRole('button', { name: `Plug in ${coloured.name}` }).waitFor();

  // What a hub refuses is said on the page: touches go to a server that subscribed, and none has.
  await section(page, nanoleaf).getByRole('button', { name: /^Touch panel / }).first().click();
  await page.locator('#problem', { hasText: /./ }).waitFor();
  await context.close();
});

test('moves a hub to another address, and stops and resumes its announcements', async () => {
  const { context, page } = await openPage(browser, pageUrl);
  const gateway = await view('tradfri');
  assert.equal(gateway.announcing, true, gateway.notes.join('; '));
  await section(page, gateway).getByRole('button', { name: 'Move to another address' }).click();
  const moved = await waitFor(async () => {
    const now = await view('tradfri');
    return now.address !== gateway.address && now;
  }, 'the gateway to move');
  assert.deepEqual(moved.movedFrom, [gateway.address]);
  assert.equal(moved.lamps.length, gateway.lamps.length);
  await section(page, gateway).getByRole('heading', { name: `IKEA TRÅDFRI gateway ${moved.address}` }).waitFor();
  await section(page, gateway).getByText(`moved here from ${gateway.address}`).waitFor();

  await section(page, gateway).getByRole('button', { name: 'Stop announcing' }).click();
  await waitFor(async () => !(await view('tradfri')).announcing, 'the gateway to fall silent');
  await section(page, gateway).getByRole('button', { name: 'Announce again' }).click();
  await waitFor(async () => (await view('tradfri')).announcing, 'the gateway to announce itself again');
  await context.close();
});
