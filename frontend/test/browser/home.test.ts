// The home screen against what GET "/state" says, live updates without reload, the stale and
// low-battery words, phone layout, keyboard paths, themes, and every screen's picture at desktop
// and phone sizes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { desktop, hueApi, phone, screenshot, storedKey, waitFor } from './harness.ts';
import { nanoleafController, seeded, startHome, tradfriColourBulb, type TestHome } from './home.ts';
import { cardName, cardSwatch, esc, homePage, rgbCss, shownSections } from './pages.ts';

let home: TestHome;
before(async () => {
  home = await startHome({ hue: true, nanoleaf: true });
});
after(async () => {
  await home?.close();
});

const bytes = (text: string) => Buffer.from(text, 'utf8');
const byteOrder = (a: string, b: string) => Buffer.compare(bytes(a), bytes(b));
const natural = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

// The sections as people read them (names in natural order, "2" before "10"), written out here
// without the app's code.
function expectedSections(state: Record<string, any>, grouping: 'rooms' | 'groups' | 'hubs'): [string, string[]][] {
  type Shown = { id: string; name: string; aliases: string[]; hwState?: { internalName?: string } | null };
  const devices = Object.values(state.devices as Record<string, Shown>);
  const isController = (id: string) => id.startsWith('nanoleaf:') && id.split(':').length === 2;
  const name = (d: Shown) => d.name || d.hwState?.internalName || d.id;
  const cards = devices.filter((d) => !isController(d.id)).sort((a, b) => natural.compare(name(a), name(b)) || byteOrder(a.id, b.id));
  const prefix = grouping === 'rooms' ? 'quorbel:room:' : 'quorbel:group:';
  const key = (d: { id: string; aliases: string[] }) => {
    if (grouping !== 'hubs') return d.aliases.find((a) => a.startsWith(prefix))?.slice(prefix.length) ?? '';
    const parts = d.id.split(':');
    return parts.slice(0, parts[0] === 'tradfri' ? 3 : 2).join(':');
  };
  const sections = new Map<string, string[]>();
  for (const d of cards) sections.set(key(d), [...(sections.get(key(d)) ?? []), d.id]);
  if (grouping === 'hubs') for (const d of devices) if (isController(d.id) && !sections.has(d.id)) sections.set(d.id, []);
  return [...sections.entries()].sort(([a], [b]) => (a === '' ? 1 : b === '' ? -1 : natural.compare(a, b)));
}

test('cards per room, group and hub are the devices of GET /state in natural order; controllers only head hubs', async () => {
  const { context, page } = await homePage(home);
  const state = await home.server.state();
  for (const [grouping, button] of [
    ['rooms', 'Rooms'],
    ['groups', 'Groups'],
    ['hubs', 'Hubs'],
  ] as const) {
    await page.getByRole('button', { name: button, exact: true }).click();
    assert.deepEqual(await shownSections(page), expectedSections(state, grouping), grouping);
  }
  assert.equal(await page.locator(`[data-device-id="${nanoleafController}"]`).count(), 0);
  await page.getByRole('button', { name: 'Hubs', exact: true }).click();
  const header = page.locator(`[data-section="${nanoleafController}"] header`);
  assert.match(await header.innerText(), /2 devices · stale · serial S19124C8036 · firmware 9\.2\.3/);
  await page.getByRole('button', { name: 'Rooms', exact: true }).click();
  await context.close();
});

test('swatches follow the server without reload: polled TRÅDFRI lights and Nanoleaf panels by what they were sent', async () => {
  const { context, page } = await homePage(home);
  const state = await home.server.state();
  const light = tradfriColourBulb(home, state);
  const cases: [string, string, 'activeColorRgb' | 'desiredColorRgb'][] = [
    [light, 'hs:200.00,1.000', 'activeColorRgb'],
    [seeded.panelA, 'hs:120.00,1.000', 'desiredColorRgb'],
  ];
  for (const [id, color, key] of cases) {
    const before = (await home.server.device(id))?.[key];
    await home.server.command('assign', { match: esc(id), effect: { manual: { power: true, color, intensity: 1, temperature: null } } });
    const rgb = await waitFor(async () => {
      const now = (await home.server.device(id))?.[key];
      return now && JSON.stringify(now) !== JSON.stringify(before) ? now : undefined;
    }, `${id}'s ${key} to change`, 30000);
    await waitFor(async () => (await cardSwatch(page, id)) === rgbCss(rgb), `${id}'s swatch to show ${rgbCss(rgb)}`);
  }
  await context.close();
});

test('a Hue lamp changed by hand elsewhere shows its new colour at once, from the bridge’s event stream', async () => {
  const { context, page } = await homePage(home);
  const bridge = home.hueBridge!;
  const address = bridge.slice('hue:'.length);
  const key = storedKey(home.database, bridge);
  const lights = (await hueApi(address, key, 'GET', '/clip/v2/resource/light')).data as { id: string; owner: { rid: string }; color?: unknown }[];
  const light = lights.find((l) => l.color)!;
  const id = `${bridge}:${light.owner.rid}`;
  const before = (await home.server.device(id))!.activeColorRgb;
  await hueApi(address, key, 'PUT', `/clip/v2/resource/light/${light.id}`, { on: { on: true }, color: { xy: { x: 0.2, y: 0.3 } } });
  const rgb = await waitFor(async () => {
    const now = (await home.server.device(id))!.activeColorRgb;
    return now && JSON.stringify(now) !== JSON.stringify(before) ? now : undefined;
  }, 'the reported colour to change');
  await waitFor(async () => (await cardSwatch(page, id)) === rgbCss(rgb), `the swatch to show ${rgbCss(rgb)}`);
  await context.close();
});

test('stale devices and low batteries say so in words, and a card’s name is every word it shows', async () => {
  const { context, page } = await homePage(home);
  const dimmer = page.locator(`[data-device-id="${seeded.dimmer}"]`);
  assert.match(await dimmer.innerText(), /Stale/);
  assert.match(await dimmer.innerText(), /Battery 15 %/);
  assert.match(await dimmer.innerText(), /4 buttons/);
  for (const id of [seeded.dimmer, seeded.desk, seeded.sensor]) {
    const shown = (await page.locator(`[data-device-id="${id}"] .body`).innerText()).split(/\s+/).filter((w) => w !== '');
    const name = (await cardName(page, id)).replace(/\s+/g, '');
    for (const word of shown) assert.ok(name.includes(word), `${id}: “${word}” is shown but not in its name “${name}”`);
  }
  // A lamp's card is its switch.
  assert.equal(await page.locator(`[data-device-toggle="${seeded.desk}"]`).getAttribute('aria-pressed'), 'true');
  await context.close();
});

test('on a phone there is one column, no sideways scroll, and every target is at least 44 px', async () => {
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(seeded.desk)}`, { viewport: phone, hasTouch: true, isMobile: true });
  for (const hash of ['#/', `#/device/${encodeURIComponent(seeded.desk)}`, '#/assign?match=**', '#/scripts', '#/triggers', '#/hubs']) {
    await page.goto(`${home.server.url}${hash}`);
    await page.locator('h1, [data-sheet]').first().waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${hash} scrolls sideways by ${overflow} px`);
    const small = await page.$$eval('button, a[href], select, input:not([type=checkbox]):not([type=radio]):not([type=color]), [role=slider]', (elements) =>
      elements
        .filter((e) => {
          const box = e.getBoundingClientRect();
          const visible = box.width > 0 && box.height > 0 && box.bottom > 0 && getComputedStyle(e).visibility !== 'hidden' && !e.closest('.visually-hidden, [inert]');
          const inText = e.tagName === 'A' && e.closest('p, li.chip, td, figcaption, .hint') !== null;
          return visible && !inText && (box.height < 44 || box.width < 44);
        })
        .map((e) => `${e.tagName.toLowerCase()} "${(e.textContent ?? '').trim().slice(0, 30) || e.getAttribute('aria-label')}" ${Math.round(e.getBoundingClientRect().width)}×${Math.round(e.getBoundingClientRect().height)}`),
    );
    assert.deepEqual(small, [], `${hash}: targets under 44 px`);
  }
  await context.close();
});

test('at tablet widths the device detail is a pane beside the list, which stays usable', async () => {
  for (const width of [640, 1000]) {
    const { context, page } = await homePage(home, `#/device/${encodeURIComponent(seeded.desk)}`, { viewport: { width, height: 900 } });
    const sheet = page.locator('[data-sheet]');
    await sheet.waitFor();
    assert.equal(await sheet.getAttribute('role'), 'region', `${width}: not a modal dialog`);
    const paneLeft = (await sheet.boundingBox())!.x;
    const cardsRight = await page.$$eval('[data-section] [data-device-id]', (cards) => Math.max(...cards.map((c) => c.getBoundingClientRect().right)));
    assert.ok(cardsRight <= paneLeft + 1, `${width}: cards reach ${cardsRight} px, under the pane from ${paneLeft} px`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${width}: scrolls sideways by ${overflow} px`);
    if (width === 1000) await screenshot(page, 'device-tablet');
    // Another card opens in the same pane.
    await page.locator(`[data-device-link="${seeded.sofa}"]`).click();
    await sheet.locator('#sheet-title', { hasText: 'Sofa light' }).waitFor();
    assert.equal(await page.locator(`[data-device-link="${seeded.sofa}"]`).getAttribute('aria-current'), 'page');
    assert.equal(decodeURIComponent(new URL(page.url()).hash), `#/device/${seeded.sofa}`);
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    await context.close();
  }
  // Wider, it is a sheet over the list again.
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(seeded.desk)}`, { viewport: desktop });
  assert.equal(await page.locator('[data-sheet]').getAttribute('role'), 'dialog');
  await context.close();
});

test('the colour wheel follows a finger without scrolling the page', async () => {
  const { context, page } = await homePage(home, `#/device/${encodeURIComponent(seeded.desk)}`, { viewport: phone, hasTouch: true, isMobile: true });
  const wheel = page.locator('[data-wheel]');
  await wheel.scrollIntoViewIfNeeded();
  const box = (await wheel.boundingBox())!;
  assert.ok(box.width >= 240, `the wheel is ${box.width} px wide`);
  const scrollY = await page.locator('[data-sheet]').evaluate((el) => el.scrollTop);
  const hueBefore = await page.locator('.hue-range').inputValue();
  const client = await context.newCDPSession(page);
  const at = (x: number, y: number) => [{ x: box.x + box.width * x, y: box.y + box.height * y }];
  await client.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(0.5, 0.1) });
  for (const [x, y] of [[0.7, 0.2], [0.85, 0.4], [0.9, 0.5]]) await client.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(x, y) });
  await client.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await waitFor(async () => (await page.locator('.hue-range').inputValue()) !== hueBefore, 'the hue to change');
  assert.equal(await page.locator('[data-sheet]').evaluate((el) => el.scrollTop), scrollY);
  await context.close();
});

test('keyboard alone goes from the overview to a lamp, sets its brightness, and closing returns focus', async () => {
  const { context, page } = await homePage(home);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Skip to content');
  const link = page.locator(`[data-device-link="${seeded.desk}"]`);
  await link.focus();
  await page.keyboard.press('Enter');
  await page.locator('[data-sheet]').waitFor();
  const brightness = page.locator('[data-brightness]');
  await brightness.focus();
  const before = Number(await brightness.inputValue());
  await page.keyboard.press('ArrowRight');
  assert.equal(Number(await brightness.inputValue()), before + 1);
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.locator('[data-sheet]').count()) === 0, 'the sheet to close');
  await waitFor(() => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.deviceLink), 'focus on a card');
  assert.equal(await page.evaluate(() => (document.activeElement as HTMLElement).dataset.deviceLink), seeded.desk);
  await context.close();
});

test('no control in the accessibility tree is without a name', async () => {
  const { context, page } = await homePage(home);
  for (const hash of ['#/', `#/device/${encodeURIComponent(seeded.desk)}`, '#/assign?match=**', '#/scripts', '#/triggers', '#/hubs']) {
    await page.goto(`${home.server.url}${hash}`);
    await page.locator('h1, [data-sheet]').first().waitFor();
    const client = await context.newCDPSession(page);
    const { nodes } = (await client.send('Accessibility.getFullAXTree')) as { nodes: { ignored: boolean; role?: { value: string }; name?: { value: string } }[] };
    const controls = new Set(['button', 'link', 'textbox', 'combobox', 'slider', 'checkbox', 'switch', 'searchbox', 'spinbutton']);
    const unnamed = nodes.filter((n) => !n.ignored && controls.has(n.role?.value ?? '') && !(n.name?.value ?? '').trim()).map((n) => n.role?.value);
    assert.deepEqual(unnamed, [], `${hash}: unnamed controls`);
    await client.detach();
  }
  await context.close();
});

// WCAG contrast of text against the nearest opaque background.
async function lowContrast(page: import('playwright-core').Page): Promise<string[]> {
  return page.evaluate(() => {
    const parse = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const luminance = ([r, g, b]: number[]) => {
      const lin = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const background = (e: Element | null): number[] => {
      for (; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c.length === 3 || (c.length === 4 && c[3] === 1)) return c.slice(0, 3);
      }
      return [255, 255, 255];
    };
    const failures: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement!;
      if (!node.textContent!.trim() || element.closest('.visually-hidden, [aria-hidden=true], .swatch, option')) continue;
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const style = getComputedStyle(element);
      if (style.opacity !== '1' || element.closest('[aria-disabled=true], :disabled')) continue;
      const [l1, l2] = [luminance(parse(style.color)), luminance(background(element))];
      const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
      if (ratio < 4.5) failures.push(`"${node.textContent!.trim().slice(0, 30)}" ${ratio.toFixed(2)}`);
    }
    return failures;
  });
}

test('light and dark themes keep text at 4.5:1 or better; the choice survives a reload, as does the route', async () => {
  for (const scheme of ['light', 'dark'] as const) {
    const { context, page } = await homePage(home, '#/', { colorScheme: scheme });
    for (const hash of ['#/', `#/device/${encodeURIComponent(seeded.desk)}`, '#/hubs']) {
      await page.goto(`${home.server.url}${hash}`);
      await page.locator('h1, [data-sheet]').first().waitFor();
      assert.deepEqual(await lowContrast(page), [], `${scheme} ${hash}`);
    }
    await context.close();
  }
  const { context, page } = await homePage(home, '#/', { colorScheme: 'light' });
  await page.goto(`${home.server.url}#/settings`);
  await page.getByLabel('Theme').selectOption('dark');
  await page.goto(`${home.server.url}#/device/${encodeURIComponent(seeded.desk)}`);
  await page.reload();
  await page.locator('[data-sheet]').waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.equal(await page.locator('#sheet-title').innerText(), 'Desk lamp');
  await context.close();
});

test('every request stays on the page’s origin and no font is fetched', async () => {
  const { context, page } = await homePage(home);
  const requests: string[] = [];
  page.on('request', (request) => requests.push(request.url()));
  for (const hash of ['#/', `#/device/${encodeURIComponent(seeded.desk)}`, '#/assign?match=**', '#/why/x', '#/scripts', '#/triggers', '#/hubs']) {
    await page.goto(`${home.server.url}${hash}`);
    await page.locator('h1, [data-sheet]').first().waitFor();
  }
  await page.reload();
  await page.locator('h1').first().waitFor();
  const origin = new URL(home.server.url).origin;
  assert.ok(requests.length > 0);
  assert.deepEqual(requests.filter((url) => !url.startsWith(origin) && !url.startsWith('data:')), []);
  assert.deepEqual(requests.filter((url) => /\.(woff2?|ttf|otf)(\?|$)/.test(url)), []);
  await context.close();
});

test('each screen renders at desktop and phone sizes', async () => {
  const routes: [string, string][] = [
    ['home', '#/'],
    ['device', `#/device/${encodeURIComponent(seeded.desk)}`],
    ['assign', `#/assign?match=${encodeURIComponent('quorbel:room:Living room')}`],
    ['assignments', '#/assignments'],
    ['why', `#/why/${encodeURIComponent(seeded.desk)}`],
    ['scripts', '#/scripts'],
    ['triggers', '#/triggers'],
    ['hubs', '#/hubs'],
  ];
  for (const [size, viewport] of [
    ['desktop', desktop],
    ['phone', phone],
  ] as const) {
    for (const scheme of ['light', 'dark'] as const) {
      const { context, page } = await homePage(home, '#/', { viewport, hasTouch: size === 'phone', isMobile: size === 'phone', colorScheme: scheme });
      for (const [name, hash] of routes) {
        if (scheme === 'dark' && !['home', 'device'].includes(name)) continue;
        await page.goto(`${home.server.url}${hash}`);
        await page.locator('h1, [data-sheet]').first().waitFor();
        await screenshot(page, `${name}-${size}${scheme === 'dark' ? '-dark' : ''}`);
      }
      await context.close();
    }
  }
});
