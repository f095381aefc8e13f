// `./dev run --demo` as a newcomer runs it, from the checkout with a state folder of its own: the
// simulated home paired through the HTTP interface, devices of all three hub kinds live in GET
// "/state", an assignment reaching the simulated lamps, the dimmer running its trigger, pictures
// of the simulator page and the web UI, and a second start that reuses the stored pairing.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, launchBrowser, openPage, Program, screenshot, sourceDir, waitFor } from '../browser/harness.ts';

interface Lamp {
  id: string;
  name: string;
  on: boolean;
  color: string;
  takesColor: boolean;
}
interface HubView {
  index: number;
  kind: string;
  lamps: Lamp[];
  controls: { label: string; action: unknown }[];
}

const state = mkdtempSync(join(tmpdir(), 'quorbel4-demo-'));
const hubKinds = ['hue', 'nanoleaf', 'tradfri'];

// One start of the demo, until the home is ready.
class Demo {
  constructor(
    readonly program: Program,
    readonly webUi: string,
    readonly page: string,
  ) {}

  static async start(port: number): Promise<Demo> {
    const child = spawn(join(sourceDir(), 'dev'), ['run', '--demo'], {
      env: {
        ...process.env,
        QUORBEL4_STATE_DIR: state,
        QUORBEL4_HTTP_LISTEN: `127.0.0.1:${port}`,
        QUORBEL4_DEMO_PAGE_LISTEN: '127.0.0.1:0',
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const program = new Program('./dev run --demo', child);
    // The first start installs a private database and pairs four hubs.
    await program.waitForOutput('demo: the simulated home is ready', 300000);
    await program.waitForOutput('demo: simulator page: ', 10000);
    const address = (label: string) => new RegExp(`demo: ${label}: (http://\\S+)`).exec(program.output)![1];
    return new Demo(program, address('web UI'), address('simulator page'));
  }

  async state(): Promise<Record<string, any>> {
    return (await fetch(`${this.webUi}state`)).json() as Promise<Record<string, any>>;
  }

  async command(member: string, value: unknown): Promise<void> {
    const response = await fetch(`${this.webUi}command`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ [member]: value }),
    });
    assert.equal(response.status, 200, await response.text());
  }

  async hubs(): Promise<HubView[]> {
    return ((await (await fetch(`${this.page}hubs.json`)).json()) as { hubs: HubView[] }).hubs;
  }

  async act(hub: HubView, action: unknown): Promise<void> {
    const response = await fetch(`${this.page}hubs/${hub.index}/act`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(action),
    });
    assert.equal(response.status, 200, await response.text());
  }

  // The devices that report fresh hardware states.
  async live(): Promise<{ id: string }[]> {
    const devices = Object.values(((await this.state()).devices ?? {}) as Record<string, any>);
    return devices.filter((device) => device.hwState && !device.hwState.stale);
  }

  // Kinds of hub with devices that report fresh hardware states.
  async liveKinds(): Promise<string[]> {
    const live = await this.live();
    return hubKinds.filter((kind) => live.some((device) => device.id.startsWith(`${kind}:`)));
  }

  // As Ctrl-C stops it: the demo stops the server (which stores what waits) and then the hubs.
  async stop(): Promise<void> {
    const child = this.program.child;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGINT');
    await waitFor(() => child.exitCode !== null || child.signalCode !== null, 'the demo to stop', 90000);
    await exited;
  }
}

const manual = (power: boolean, color: string | null = null) => ({ manual: { power, color, intensity: power ? 1 : null, temperature: null } });
const red = (color: string) => {
  const [r, g, b] = [1, 3, 5].map((at) => parseInt(color.slice(at, at + 2), 16));
  return r === 255 && g < 128 && b < 128;
};

let passed = false;

after(() => {
  spawnSync(join(sourceDir(), 'dev'), ['db', 'stop'], { env: { ...process.env, QUORBEL4_STATE_DIR: state }, stdio: 'inherit' });
  // A failed run keeps the demo's logs (both starts) for a look.
  if (passed) {
    rmSync(state, { recursive: true, force: true });
  } else {
    console.log(`demo state and logs kept in ${state}`);
  }
});

test('./dev run --demo pairs a simulated home, drives it, and a second start reuses the pairing', async () => {
  const port = await freePort();
  let demo = await Demo.start(port);
  try {
    for (const kind of hubKinds) assert.match(demo.program.output, new RegExp(`demo: pairing ${kind}:`));
    await waitFor(async () => (await demo.liveKinds()).length === 3 && true, 'devices of all three kinds, not stale', 60000);
    // Every lamp of the TRÅDFRI gateway, which the driver reads at the gateway's few requests a second.
    await waitFor(async () => {
      const gateway = (await demo.hubs()).find((hub) => hub.kind === 'tradfri')!;
      const lights = (await demo.live()).filter((device) => device.id.startsWith('tradfri:'));
      return lights.length >= gateway.lamps.length;
    }, 'every lamp of the TRÅDFRI gateway', 60000);

    // An assignment over HTTP reaches the lamps as the hubs hold them.
    await demo.command('assign', { match: '**', effect: manual(true, 'hs:0.00,1.000') });
    await waitFor(async () => {
      const lamps = (await demo.hubs()).flatMap((hub) => hub.lamps.filter((lamp) => hub.kind === 'nanoleaf' || lamp.takesColor));
      return lamps.every((lamp) => lamp.on && red(lamp.color));
    }, 'every colour lamp of every hub to show red', 60000);

    // The dimmer's On button runs the evening: the living room's lamps come on.
    await demo.command('assign', { match: '**', effect: manual(false) });
    const livingRoom = (await demo.hubs())[0];
    await waitFor(async () => (await demo.hubs())[0].lamps.every((lamp) => !lamp.on), 'the living room to go dark', 60000);
    const on = livingRoom.controls.find((control) => control.label === 'Hue Dimmer switch with 4 controls: On')!;
    await demo.act(livingRoom, on.action);
    await waitFor(async () => (await demo.hubs())[0].lamps.every((lamp) => lamp.on), 'the evening in the living room', 60000);
    assert.match(readFileSync(join(state, 'demo', 'server.log'), 'utf8'), /\[TRIGGER\] Running \S+ for \d+ devices: ButtonPressed/);

    const browser = await launchBrowser();
    try {
      // Each page once it says it is live, and the web UI once it shows the rooms.
      const pictures: [string, string, string][] = [
        [demo.page, '#status[data-live="true"]', 'demo-simulator-page'],
        [demo.webUi, '[data-connection="live"]', 'demo-web-ui'],
      ];
      for (const [url, live, name] of pictures) {
        const { context, page } = await openPage(browser, url);
        await page.locator(live).waitFor();
        await screenshot(page, name);
        await context.close();
      }
    } finally {
      await browser.close();
    }
  } finally {
    await demo.stop();
  }
  assert.equal(demo.program.child.exitCode, 0, demo.program.output.slice(-2000));
  // Ctrl-C leaves nothing running: the database the demo started stops with it.
  assert.match(demo.program.output, /stopped the demo's private database/);
  const status = spawnSync(join(sourceDir(), 'dev'), ['db', 'status'], { env: { ...process.env, QUORBEL4_STATE_DIR: state } });
  assert.equal(status.status, 3, String(status.stdout));

  // Started again: every hub connects with what the database and the hubs kept.
  demo = await Demo.start(port);
  try {
    assert.doesNotMatch(demo.program.output, /demo: pairing /);
    assert.equal(demo.program.output.match(/connected with the stored pairing/g)?.length, 4, demo.program.output);
    await waitFor(async () => (await demo.liveKinds()).length === 3 && true, 'devices of all three kinds, not stale', 60000);
    assert.equal(Object.keys((await demo.state()).triggers ?? {}).length, 4, 'seeded once');
    passed = true;
  } finally {
    await demo.stop();
  }
});
