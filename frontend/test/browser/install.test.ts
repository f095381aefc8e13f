// The app as a phone installs it and as it travels: the manifest with its icons and theme colour,
// Chromium's own installability check, and the assets sent compressed by content negotiation.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser } from 'playwright-core';
import { chromiumArguments, chromiumPath, Database, launchBrowser, report, Server, waitFor } from './harness.ts';

let database: Database;
let server: Server;
let browser: Browser;
before(async () => {
  database = await Database.create();
  [server, browser] = await Promise.all([Server.start(database), launchBrowser()]);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  database?.drop();
});

test('the manifest names the app, its standalone display, theme colour and icons, and Chromium finds it installable', async () => {
  // A profile of its own: Chromium installs nothing from an incognito window.
  const profile = mkdtempSync(join(tmpdir(), 'quorbel4-install-'));
  const context = await chromium.launchPersistentContext(profile, { executablePath: chromiumPath(), headless: true, args: chromiumArguments() });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(server.url);
  const href = await page.locator('link[rel=manifest]').getAttribute('href');
  const manifestUrl = new URL(href!, server.url);
  const response = await fetch(manifestUrl);
  assert.equal(response.headers.get('content-type'), 'application/manifest+json');
  const manifest = (await response.json()) as Record<string, any>;
  assert.equal(manifest.name, 'Quorbel');
  assert.equal(manifest.display, 'standalone');
  assert.match(manifest.theme_color, /^#[0-9a-f]{6}$/);
  assert.equal(await page.locator('meta[name=theme-color]').getAttribute('content'), manifest.theme_color);
  const icons = manifest.icons as { src: string; sizes: string; type: string; purpose?: string }[];
  for (const wanted of ['any', '192x192', '512x512']) assert.ok(icons.some((i) => i.sizes === wanted), `an icon of ${wanted}`);
  for (const icon of icons) {
    const image = await fetch(new URL(icon.src, manifestUrl));
    assert.equal(image.status, 200, icon.src);
    assert.equal(image.headers.get('content-type'), icon.type, icon.src);
    const bytes = Buffer.from(await image.arrayBuffer());
    if (icon.type === 'image/png') {
      const [width, height] = [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
      assert.equal(`${width}x${height}`, icon.sizes, icon.src);
    }
  }
  const client = await context.newCDPSession(page);
  const { installabilityErrors } = (await client.send('Page.getInstallabilityErrors')) as { installabilityErrors: { errorId: string }[] };
  assert.deepEqual(installabilityErrors.map((e) => e.errorId), []);
  await context.close();
  rmSync(profile, { recursive: true, force: true });
});

test('the page, its script and its styles come brotli- or gzip-encoded, each marked to vary by encoding', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const client = await context.newCDPSession(page);
  await client.send('Network.enable');
  const sizes = new Map<string, number>();
  const encodings = new Map<string, string>();
  client.on('Network.responseReceived', (event: any) => {
    const headers = Object.fromEntries(Object.entries(event.response.headers as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v]));
    encodings.set(event.requestId, `${event.response.url} ${headers['content-encoding'] ?? 'none'} ${headers.vary ?? ''}`);
  });
  client.on('Network.loadingFinished', (event: any) => sizes.set(event.requestId, event.encodedDataLength));
  await page.goto(server.url);
  await page.locator('h1').first().waitFor();
  await waitFor(() => [...encodings.keys()].every((id) => sizes.has(id)) && encodings.size >= 3, 'every response to finish');
  const assets = [...encodings.values()].filter((line) => /(\/|\.js|\.css) /.test(line));
  assert.ok(assets.length >= 3, assets.join('\n'));
  for (const line of assets) assert.match(line, / (br|gzip) .*Accept-Encoding/, line);
  const total = [...sizes.values()].reduce((a, b) => a + b, 0);
  report(`first load: ${total} bytes over the wire in ${sizes.size} responses (page, script, styles, manifest, icon, state)`);
  // A client that takes no encoding gets the plain bytes.
  const plain = await fetch(new URL(assets[0].split(' ')[0]), { headers: { 'Accept-Encoding': 'identity' } });
  assert.equal(plain.headers.get('content-encoding'), null);
  assert.match(plain.headers.get('vary') ?? '', /Accept-Encoding/);
  await context.close();
});
