// The home the browser tests look at: a TRÅDFRI gateway simulated over the real protocol and
// paired through the HTTP interface, and Hue and Nanoleaf devices as the database replays them
// after a restart (stale until their hubs speak).
import type { Browser } from 'playwright-core';
import { Database, HubSimulator, launchBrowser, reserveLoopback, Server, waitFor, type LoopbackAddress } from './harness.ts';

export const hueBridge = 'hue:127.0.0.250';
export const nanoleafController = 'nanoleaf:127.0.0.251';
export const tradfriSecurityCode = 'QuorbelSimCode01';

const gamutC = { label: 'C', red: { x: 0.6915, y: 0.3083 }, green: { x: 0.17, y: 0.7 }, blue: { x: 0.1532, y: 0.0475 } };

export function hardwareState(id: string, internalName: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    internalName,
    supportFlags: 7,
    colorFlags: 17,
    colorGamut: gamutC,
    colorKelvinRange: [2000, 6500],
    buttons: null,
    state: { power: true, temperature: null, intensity: 0.45, color: 'k:2700' },
    batteryPercentage: null,
    unreachable: false,
    stale: true,
    ...extra,
  };
}

export const seeded = {
  desk: `${hueBridge}:desk`,
  sofa: `${hueBridge}:sofa`,
  spot: `${hueBridge}:spot`,
  dimmer: `${hueBridge}:dimmer`,
  sensor: `${hueBridge}:sensor`,
  panelA: `${nanoleafController}:101`,
  panelB: `${nanoleafController}:102`,
};

export function seedHome(database: Database): void {
  database.storeDevice(hardwareState(seeded.desk, 'Desk lamp'), { icon: 'lamp' });
  database.storeDevice(hardwareState(seeded.sofa, 'Sofa light', { state: { power: true, temperature: null, intensity: 0.8, color: 'xy:0.5500,0.3800' } }));
  database.storeDevice(
    hardwareState(seeded.spot, 'Hall spot', { colorFlags: 16, colorGamut: undefined, colorKelvinRange: [2200, 6500], state: { power: false, temperature: null, intensity: 0.3, color: 'k:4000' } }),
    { icon: 'spot' },
  );
  database.storeDevice(
    hardwareState(seeded.dimmer, 'Dimmer', { supportFlags: 16, colorFlags: 0, colorGamut: undefined, colorKelvinRange: undefined, buttons: ['On', 'DimUp', 'DimDown', 'Off'], batteryPercentage: 15, state: { power: null, temperature: null, intensity: null, color: null } }),
    { icon: 'remote' },
  );
  database.storeDevice(
    hardwareState(seeded.sensor, 'Hall sensor', { supportFlags: 160, colorFlags: 0, colorGamut: undefined, colorKelvinRange: undefined, batteryPercentage: 80, state: { power: null, temperature: null, intensity: null, color: null } }),
    { icon: 'motion' },
  );
  database.storeDevice(hardwareState(nanoleafController, 'Shapes', { supportFlags: 0, colorFlags: 0, colorGamut: undefined, colorKelvinRange: undefined }), {
    icon: 'bridge',
    serialNumber: 'S19124C8036',
    firmwareVersion: '9.2.3',
  });
  for (const [id, name] of [
    [seeded.panelA, 'Panel 101'],
    [seeded.panelB, 'Panel 102'],
  ]) {
    database.storeDevice(hardwareState(id, name, { colorFlags: 2, colorGamut: undefined, colorKelvinRange: undefined, state: { power: true, temperature: null, intensity: 1, color: 'rgb:0.000,0.400,1.000' } }), { icon: 'panel', shapeType: 'Hexagon' });
  }
  for (const [id, room] of [
    [seeded.desk, 'Office'],
    [seeded.sofa, 'Living room'],
    [seeded.panelA, 'Living room'],
    [seeded.panelB, 'Living room'],
    [seeded.spot, 'Hall'],
    [seeded.sensor, 'Hall'],
    [seeded.dimmer, 'Living room'],
  ]) {
    database.storeAlias(id, `quorbel:room:${room}`);
  }
  database.storeAlias(seeded.desk, 'quorbel:group:Lamps');
  database.storeAlias(seeded.sofa, 'quorbel:group:Lamps');
}

export interface TestHome {
  database: Database;
  server: Server;
  browser: Browser;
  // The one quorbel4-hubsim process that runs every simulated hub of the home.
  simulator: HubSimulator;
  tradfriGateway: string;
  // "hue:<address>" and "nanoleaf:<address>" when the home has them.
  hueBridge?: string;
  nanoleaf?: string;
  close(): Promise<void>;
}

// A TRÅDFRI bulb of the home that takes colours as xy: its white bulbs take no colour, and its
// white-spectrum bulbs whites only.
export function tradfriColourBulb(home: TestHome, state: Record<string, any>): string {
  return Object.keys(state.devices).find((id) => id.startsWith(`${home.tradfriGateway}:`) && (state.devices[id].hwState?.colorFlags ?? 0) & 1)!;
}

export const hubPorts = {
  tradfri: [{ port: 5684, udp: true }],
  hue: [{ port: 443 }, { port: 80 }],
  nanoleaf: [{ port: 16021 }, { port: 80 }, { port: 60222, udp: true }],
};

// Pairs a hub through the HTTP interface as a user would, and waits for its devices to report.
export async function pairHub(server: Server, id: string, apiKey: string, atLeast: number): Promise<void> {
  await server.command('pairDevice', { id, apiKey });
  await waitFor(async () => {
    const devices = Object.values((await server.state()).devices ?? {}) as { id: string; hwState?: { stale?: boolean } | null }[];
    return devices.filter((d) => d.id.startsWith(`${id}:`) && d.hwState && !d.hwState.stale).length >= atLeast;
  }, `the devices of ${id} to appear`, 60000);
}

// The whole home, with a simulated TRÅDFRI gateway (and, when asked, a Hue bridge and a
// Nanoleaf controller) paired and their devices reported.
// `page`: the simulator's page and its actions, to press buttons and change sensors and lamps.
// `settings`: more of the server's environment.
export async function startHome(
  hubs: { hue?: boolean; nanoleaf?: boolean; page?: boolean; settings?: Record<string, string> } = {},
  seed: (database: Database) => void = seedHome,
): Promise<TestHome> {
  const database = await Database.create();
  seed(database);
  const wanted: (keyof typeof hubPorts)[] = ['tradfri', ...(hubs.hue ? (['hue'] as const) : []), ...(hubs.nanoleaf ? (['nanoleaf'] as const) : [])];
  const addresses: LoopbackAddress[] = [];
  for (const kind of wanted) addresses.push(await reserveLoopback(hubPorts[kind]));
  const simulator = await HubSimulator.start(wanted.map((kind, i) => [kind, addresses[i].text]), addresses, { page: hubs.page });
  const [server, browser] = await Promise.all([Server.start(database, hubs.settings), launchBrowser()]);
  const tradfriGateway = `tradfri:${addresses[0].text}:5684`;
  const hueBridge = hubs.hue ? `hue:${addresses[wanted.indexOf('hue')].text}` : undefined;
  const nanoleaf = hubs.nanoleaf ? `nanoleaf:${addresses[wanted.indexOf('nanoleaf')].text}` : undefined;
  await Promise.all([
    // All five of its lights: the gateway's budget of requests brings them in over a second or two.
    pairHub(server, tradfriGateway, tradfriSecurityCode, 5),
    hueBridge ? pairHub(server, hueBridge, '', 3) : undefined,
    nanoleaf ? pairHub(server, nanoleaf, '', 2) : undefined,
  ]);
  return {
    database,
    server,
    browser,
    simulator,
    tradfriGateway,
    hueBridge,
    nanoleaf,
    async close() {
      await browser.close();
      await server.stop();
      await simulator.stop();
      for (const address of addresses) address.release();
      database.drop();
    },
  };
}
