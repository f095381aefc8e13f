// What the browser tests run against: a fresh database on ./dev test's private MariaDB, the
// server binary on a free port of 127.0.0.1, simulated hubs on loopback addresses of their own,
// and Debian's chromium driven by playwright-core. Every wait is on a condition, with a
// generous limit.
import { spawn, spawnSync, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { createServer, type AddressInfo } from 'node:net';
import { createSocket } from 'node:dgram';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

const environment = (name: string): string => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ./dev test`);
  return value;
};

export const sourceDir = (): string => environment('QUORBEL4_SOURCE_DIR');

// Polls `check` until it returns something other than undefined, null or false. A null counts as
// not yet: the server's JSON writes an absent member as null, and `a && b` over one is null.
export async function waitFor<T>(
  check: () => T | undefined | null | false | Promise<T | undefined | null | false>,
  what: string,
  limitMs = 20000,
): Promise<T> {
  const deadline = Date.now() + limitMs;
  let lastError: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined && value !== null && value !== false) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`waited ${limitMs} ms for ${what}${lastError ? ` (last error: ${String(lastError)})` : ''}`);
    }
    await sleep(50);
  }
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// ---- Loopback addresses, shared with the C++ tests' allocator: a flock on a file per address
// under /tmp/quorbel4-loopback, held by a `flock` process until released, then a bind probe. ----
const lockDirectory = '/tmp/quorbel4-loopback';

export interface LoopbackPort {
  port: number;
  udp?: boolean;
}

export class LoopbackAddress {
  constructor(
    readonly text: string,
    private readonly holder: ChildProcess,
  ) {}

  release(): void {
    this.holder.stdin?.end();
    this.holder.kill();
  }
}

function holdLock(path: string): Promise<ChildProcess | undefined> {
  return new Promise((resolve) => {
    const holder = spawn('flock', ['--nonblock', '--exclusive', path, '-c', 'echo held; exec cat'], {
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    holder.stdout!.once('data', () => resolve(holder));
    holder.once('exit', () => resolve(undefined));
  });
}

async function canBind(address: string, wanted: LoopbackPort): Promise<boolean> {
  if (wanted.udp) {
    const socket = createSocket('udp4');
    return new Promise((resolve) => {
      socket.once('error', () => resolve(false));
      socket.bind(wanted.port, address, () => socket.close(() => resolve(true)));
    });
  }
  const server = createServer();
  return new Promise((resolve) => {
    server.once('error', () => resolve(false));
    server.listen(wanted.port, address, () => server.close(() => resolve(true)));
  });
}

export async function reserveLoopback(ports: LoopbackPort[]): Promise<LoopbackAddress> {
  mkdirSync(lockDirectory, { recursive: true, mode: 0o1777 });
  for (let block = 0; block < 4; block++) {
    for (let last = block === 0 ? 2 : 1; last <= 254; last++) {
      const address = `127.0.${block}.${last}`;
      const holder = await holdLock(join(lockDirectory, address));
      if (!holder) continue;
      let free = true;
      for (const port of ports) free = free && (await canBind(address, port));
      if (free) return new LoopbackAddress(address, holder);
      holder.kill();
    }
  }
  throw new Error('no loopback address from 127.0.0.2 to 127.0.3.254 is free');
}

// ---- The database ----
let databaseNumber = 0;

export class Database {
  private constructor(readonly name: string) {}

  static async create(): Promise<Database> {
    const name = `${environment('QUORBEL4_TEST_DB_SCHEMA')}_ui_${process.pid}_${++databaseNumber}`;
    const database = new Database(name);
    database.run(`DROP DATABASE IF EXISTS \`${name}\`; CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;`, false);
    database.run(readFileSync(join(sourceDir(), 'db/schema.sql'), 'utf8'));
    return database;
  }

  settings(): Record<string, string> {
    return {
      QUORBEL4_DB_HOST: environment('QUORBEL4_TEST_DB_HOST'),
      QUORBEL4_DB_PORT: environment('QUORBEL4_TEST_DB_PORT'),
      QUORBEL4_DB_USER: environment('QUORBEL4_TEST_DB_USER'),
      QUORBEL4_DB_PASSWORD: environment('QUORBEL4_TEST_DB_PASSWORD'),
      QUORBEL4_DB_SCHEMA: this.name,
    };
  }

  // Runs SQL through the mariadb client; the password goes in its environment, never its arguments.
  run(sql: string, inDatabase = true): string {
    const args = [
      '--no-defaults',
      '--batch',
      '--skip-column-names',
      `--host=${environment('QUORBEL4_TEST_DB_HOST')}`,
      `--port=${environment('QUORBEL4_TEST_DB_PORT')}`,
      `--user=${environment('QUORBEL4_TEST_DB_USER')}`,
    ];
    if (inDatabase) args.push(this.name);
    const result = spawnSync('mariadb', args, {
      input: sql,
      env: { ...process.env, MYSQL_PWD: environment('QUORBEL4_TEST_DB_PASSWORD') },
      encoding: 'utf8',
    });
    if (result.status !== 0) throw new Error(`mariadb failed: ${result.stderr}`);
    return result.stdout;
  }

  // Rows as the server stores them, written as hexadecimal literals so no text needs quoting.
  insert(table: string, row: Record<string, string>): void {
    const hex = (text: string) => `X'${Buffer.from(text, 'utf8').toString('hex')}'`;
    const columns = Object.keys(row).map((c) => `\`${c}\``);
    this.run(`INSERT INTO ${table} (${columns.join(', ')}) VALUES (${Object.values(row).map(hex).join(', ')});`);
  }

  storeDevice(hwState: Record<string, unknown>, metadata?: Record<string, unknown>): void {
    const id = String(hwState.id);
    this.insert('device_info', { id, kind: 'hardware_state', data: JSON.stringify(hwState) });
    if (metadata) this.insert('device_info', { id, kind: 'hardware_metadata', data: JSON.stringify({ id, ...metadata }) });
  }

  storeAlias(id: string, alias: string): void {
    this.insert('device_alias', { id, alias });
  }

  drop(): void {
    this.run(`DROP DATABASE IF EXISTS \`${this.name}\`;`, false);
  }
}

// ---- Processes ----
export class Program {
  output = '';
  private exited: Promise<number | null>;

  constructor(
    readonly name: string,
    readonly child: ChildProcess,
  ) {
    child.stdout?.on('data', (chunk: Buffer) => (this.output += chunk.toString()));
    child.stderr?.on('data', (chunk: Buffer) => (this.output += chunk.toString()));
    this.exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  }

  get running(): boolean {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async waitForOutput(text: string, limitMs = 30000): Promise<void> {
    await waitFor(() => this.output.includes(text) || (!this.running && Promise.reject(new Error(`${this.name} ended:\n${this.output.slice(-3000)}`))), `${this.name} to print "${text}"`, limitMs);
  }

  async stop(): Promise<void> {
    if (!this.running) return;
    this.child.kill('SIGTERM');
    const stopped = await Promise.race([this.exited.then(() => true), sleep(10000).then(() => false)]);
    if (!stopped) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
  }
}

export class Server {
  program!: Program;
  constructor(
    readonly database: Database,
    readonly port: number,
    // More settings of the server's environment.
    readonly settings: Record<string, string> = {},
  ) {}

  get url(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  static async start(database: Database, settings: Record<string, string> = {}): Promise<Server> {
    const server = new Server(database, await freePort(), settings);
    await server.restart();
    return server;
  }

  async restart(): Promise<void> {
    const child = spawn(environment('QUORBEL4_SERVER_BINARY'), [], {
      env: {
        PATH: process.env.PATH ?? '/usr/bin:/bin',
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
        ...this.database.settings(),
        ...this.settings,
        QUORBEL4_HTTP_LISTEN: `127.0.0.1:${this.port}`,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.program = new Program('quorbel4-server', child);
    await this.program.waitForOutput('[EVENT] Started()');
  }

  async stop(): Promise<void> {
    await this.program.stop();
  }

  async state(): Promise<Record<string, any>> {
    const response = await fetch(`${this.url}state`);
    return (await response.json()) as Record<string, any>;
  }

  // POST "/command", tried again while the server still waits for its bus.
  async command(member: string, value: unknown): Promise<Record<string, any>> {
    return waitFor(async () => {
      const response = await fetch(`${this.url}command`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ [member]: value }),
      });
      if (response.status === 413) return undefined;
      if (!response.ok) throw new Error(`command ${member}: ${response.status} ${await response.text()}`);
      return (await response.json()) as Record<string, any>;
    }, `the server to take ${member}`);
  }

  async device(id: string): Promise<Record<string, any> | undefined> {
    return (await this.state()).devices?.[id];
  }
}

// What the simulator page shows of one hub (its "/hubs.json").
export interface SimulatedHubView {
  index: number;
  kind: string;
  address: string;
  lamps: { id: string; name: string; on: boolean; reachable?: boolean }[];
  controls: { label: string; action: Record<string, unknown> }[];
  notes: string[];
}

export class HubSimulator {
  constructor(
    readonly program: Program,
    readonly addresses: LoopbackAddress[],
    // The simulator page, when it was asked for: "http://127.0.0.1:<port>/".
    readonly pageUrl?: string,
  ) {}

  // `hubs`: option and address, as "--tradfri 127.0.0.4".
  static async start(hubs: [string, string][], addresses: LoopbackAddress[], options: { page?: boolean } = {}): Promise<HubSimulator> {
    const args = hubs.flatMap(([option, address]) => [`--${option}`, address]);
    if (options.page) args.push('--page', '127.0.0.1:0');
    const child = spawn(environment('QUORBEL4_HUBSIM_BINARY'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const program = new Program('quorbel4-hubsim', child);
    await program.waitForOutput('quorbel4-hubsim: ready');
    const pageUrl = options.page ? /simulator page on (http:\/\/\S+)/.exec(program.output)?.[1] : undefined;
    if (options.page && !pageUrl) throw new Error(`quorbel4-hubsim named no page:\n${program.output}`);
    return new HubSimulator(program, addresses, pageUrl);
  }

  async views(): Promise<SimulatedHubView[]> {
    const response = await fetch(new URL('hubs.json', this.pageUrl));
    return ((await response.json()) as { hubs: SimulatedHubView[] }).hubs;
  }

  async view(kind: string): Promise<SimulatedHubView> {
    const hub = (await this.views()).find((h) => h.kind === kind);
    if (!hub) throw new Error(`the simulator runs no ${kind} hub`);
    return hub;
  }

  // An action of the page on the hub of `kind`, as a person at home would take it.
  async act(kind: string, action: Record<string, unknown>): Promise<void> {
    const { index } = await this.view(kind);
    const response = await fetch(new URL(`hubs/${index}/act`, this.pageUrl), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(action),
    });
    if (!response.ok) throw new Error(`${kind} ${JSON.stringify(action)}: ${response.status} ${await response.text()}`);
  }

  async stop(): Promise<void> {
    await this.program.stop();
  }
}

// ---- The browser ----
export function chromiumPath(): string {
  if (process.env.QUORBEL4_CHROMIUM) return process.env.QUORBEL4_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('which', [name], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium is not on PATH: run ./dev setup');
}

export function chromiumArguments(): string[] {
  const args = [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // No name resolves but the loopback literals the server listens on: a request to any other
    // host fails, as it would with no network at all.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return args;
}

export async function launchBrowser(): Promise<Browser> {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args: chromiumArguments() });
}

export const desktop = { width: 1280, height: 860 };
export const phone = { width: 390, height: 844 };

export async function openPage(browser: Browser, url: string, options: Parameters<Browser['newContext']>[0] = {}): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: desktop, ...options });
  const page = await context.newPage();
  await page.goto(url);
  return { context, page };
}

export async function screenshot(page: Page, name: string): Promise<void> {
  const dir = environment('QUORBEL4_SCREENSHOT_DIR');
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: join(dir, `${name}.png`), fullPage: false });
}

// Figures the tests measure: printed, and collected into one file a reviewer can read.
export function report(figure: string): void {
  console.log(`# measured: ${figure}`);
  const dir = environment('QUORBEL4_SCREENSHOT_DIR');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'figures.txt'), `${figure}\n`, { flag: 'a' });
}

// The simulated Hue bridge's own CLIP v2 interface, as another app on the network would use it:
// to read what a lamp shows and to change one by hand. The bridge's certificate is self-signed.
export function hueApi(address: string, key: string, method: string, path: string, body?: unknown): Promise<any> {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : JSON.stringify(body);
    const req = httpsRequest(
      { host: address, port: 443, method, path, rejectUnauthorized: false, headers: { 'hue-application-key': key, ...(payload ? { 'Content-Type': 'application/json' } : {}) } },
      (response) => {
        let text = '';
        response.on('data', (chunk: Buffer) => (text += chunk.toString()));
        response.on('end', () => {
          if ((response.statusCode ?? 500) >= 300) reject(new Error(`${method} ${path}: ${response.statusCode} ${text}`));
          else resolve(JSON.parse(text));
        });
      },
    );
    req.on('error', reject);
    req.end(payload);
  });
}

// The key a hub gave the server when it paired, as the server stored it.
export function storedKey(database: Database, hubId: string): string {
  return database.run(`SELECT api_key FROM device_auth WHERE id = X'${Buffer.from(hubId).toString('hex')}';`).trim();
}
