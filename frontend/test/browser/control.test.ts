// Quick control of one lamp, its aliases, and what the page does when the server says no.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { gamutContains } from '../../src/lib/gamut.ts';
import { hueApi, storedKey, waitFor } from './harness.ts';
import { seeded, startHome, tradfriColourBulb, type TestHome } from './home.ts';
import { esc, homePage, postedCommands } from './pages.ts';

let home: TestHome;
before(async () => {
  home = await startHome({ hue: true });
});
after(async () => {
  await home?.close();
});

const deviceHash = (id: string) => `#/device/${encodeURIComponent(id)}`;

async function colourLight(): Promise<string> {
  const state = await home.server.state();
  return tradfriColourBulb(home, state);
}

test('the wheel by keyboard sends the manual effect, and holds the value until the server confirms it', async () => {
  const light = await colourLight();
  const before = (await home.server.device(light))!;
  // The control starts from what was last asked of the lamp, else from what it reports.
  const intensity = (before.desiredState ?? before.hwState.state).intensity;
  const { context, page } = await homePage(home, deviceHash(light));
  const posted = postedCommands(page);
  const hue = page.locator('.hue-range');
  const wheel = page.locator('[data-wheel]');
  await wheel.focus();
  const start = Number(await hue.inputValue());
  await page.keyboard.press('Shift+ArrowRight');
  const wanted = (start + 10) % 360;
  // Until the snapshot confirms it, the control shows the user's value, never the old one.
  const seen = new Set<string>();
  await waitFor(async () => {
    seen.add(await hue.inputValue());
    const state = await home.server.state();
    const device = state.devices[light];
    return device.assignment && state.assignments[device.assignment]?.effect?.manual?.color?.startsWith(`hs:${wanted.toFixed(2)}`);
  }, 'the assignment to arrive');
  assert.deepEqual([...seen], [String(wanted)]);
  const sat = Number(await page.locator('.sat-range').inputValue()) / 100;
  assert.equal(posted.length, 1);
  assert.deepEqual(posted[0], {
    assign: {
      match: esc(light),
      effect: { manual: { power: true, color: `hs:${wanted.toFixed(2)},${sat.toFixed(3)}`, intensity, temperature: null } },
      origin: 'ui',
    },
  });
  const state = await home.server.state();
  assert.deepEqual(state.assignments[state.devices[light].assignment].effect, posted[0].assign.effect);
  await context.close();
});

test('a drag posts at most once per 250 ms and ends with the value where the pointer let go', async () => {
  const light = await colourLight();
  const { context, page } = await homePage(home, deviceHash(light));
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60000);
  // Stamped in the page, by its own (fake) clock, as each post leaves.
  await page.evaluate(() => {
    const original = window.fetch;
    const posts: { at: number; body: string }[] = [];
    Object.assign(window, { posts });
    window.fetch = (input, init) => {
      if (String(input).endsWith('command')) posts.push({ at: Date.now(), body: String(init?.body) });
      return original(input, init);
    };
  });
  const postsSoFar = () => page.evaluate(() => (window as unknown as { posts: { at: number; body: string }[] }).posts);
  const wheel = page.locator('[data-wheel]');
  await wheel.scrollIntoViewIfNeeded();
  const box = (await wheel.boundingBox())!;
  const point = (angle: number) => ({ x: box.x + box.width / 2 + Math.sin(angle) * box.width * 0.4, y: box.y + box.height / 2 - Math.cos(angle) * box.height * 0.4 });
  await page.mouse.move(point(0).x, point(0).y);
  await page.mouse.down();
  for (let step = 1; step <= 30; step++) {
    const p = point((step / 30) * Math.PI);
    await page.mouse.move(p.x, p.y);
    await page.clock.runFor(40);
  }
  await page.mouse.up();
  await page.clock.runFor(1000);
  const posted = (await postsSoFar()).map((p) => ({ at: p.at, body: JSON.parse(p.body) as Record<string, any> }));
  const finalHue = Number(await page.locator('.hue-range').inputValue());
  const times = posted.map((p) => p.at);
  const moves = times.slice(0, -1);
  for (let i = 1; i < moves.length; i++) assert.ok(moves[i] - moves[i - 1] >= 250, `posts ${moves[i - 1]} and ${moves[i]} are closer than 250 ms`);
  assert.ok(posted.length <= Math.floor((30 * 40) / 250) + 2, `${posted.length} posts`);
  assert.match(posted.at(-1)!.body.assign.effect.manual.color, new RegExp(`^hs:${finalHue}\\.00,`));
  assert.equal(finalHue, 180);
  await context.close();
});

test('a colour beyond a Hue lamp’s triangle is flagged, and the bridge is sent a colour inside it', async () => {
  const bridge = home.hueBridge!;
  const address = bridge.slice('hue:'.length);
  const key = storedKey(home.database, bridge);
  type Light = { id: string; owner: { rid: string }; color?: { xy: { x: number; y: number }; gamut: { red: { x: number; y: number }; green: { x: number; y: number }; blue: { x: number; y: number } } } };
  const lights = async () => (await hueApi(address, key, 'GET', '/clip/v2/resource/light')).data as Light[];
  const light = (await lights()).find((l) => l.color?.gamut)!;
  const { context, page } = await homePage(home, deviceHash(`${bridge}:${light.owner.rid}`));
  await page.locator('.sat-range').fill('100');
  await page.locator('.hue-range').fill('240');
  await page.getByText('the lamp shows its nearest colour').waitFor();
  const before = JSON.stringify(light.color!.xy);
  const shown = await waitFor(async () => {
    const now = (await lights()).find((l) => l.id === light.id)!.color!;
    return JSON.stringify(now.xy) !== before && now.xy.x < 0.2 ? now : undefined;
  }, 'the bridge to get the blue');
  assert.ok(gamutContains(shown.gamut, shown.xy), `${JSON.stringify(shown.xy)} is outside the lamp’s triangle`);
  await context.close();
});

test('whites stay within the lamp’s range, white-only lamps get no wheel, and colours beyond the triangle are flagged', async () => {
  const { context, page } = await homePage(home, deviceHash(seeded.desk));
  const kelvin = page.locator('[data-kelvin]');
  assert.deepEqual([await kelvin.getAttribute('min'), await kelvin.getAttribute('max')], ['2000', '6500']);
  assert.equal(await kelvin.getAttribute('aria-valuetext'), '2700 K, warm');
  await page.locator('.hue-range').fill('240');
  await page.locator('.sat-range').fill('100');
  await page.getByText('the lamp shows its nearest colour').waitFor();
  await page.goto(`${home.server.url}${deviceHash(seeded.spot)}`);
  await page.locator('[data-kelvin]').waitFor();
  assert.deepEqual([await page.locator('[data-kelvin]').getAttribute('min'), await page.locator('[data-kelvin]').getAttribute('max')], ['2200', '6500']);
  assert.equal(await page.locator('[data-wheel]').count(), 0);
  await context.close();
});

test('aliases: a new name displaces the old, a name has no remove, a room with glob characters still selects its devices, tags come and go', async () => {
  const { context, page } = await homePage(home, deviceHash(seeded.sofa));
  const aliases = async () => (await home.server.device(seeded.sofa))!.aliases as string[];
  await page.getByLabel('Name', { exact: true }).fill('Couch glow');
  await page.getByRole('button', { name: 'Rename' }).click();
  await waitFor(async () => (await aliases()).includes('quorbel:name:Couch glow'), 'the new name');
  assert.equal((await aliases()).filter((a) => a.startsWith('quorbel:name:')).length, 1);
  assert.equal(await page.getByRole('button', { name: /Remove .*Couch glow/ }).count(), 0);
  // Renaming to the name it has would change nothing.
  await waitFor(() => page.getByRole('button', { name: 'Rename' }).isDisabled(), 'Rename to be disabled');

  const room = 'Kids* {den}, [2]!';
  await page.getByLabel('Room', { exact: true }).fill(room);
  await page.getByRole('button', { name: 'Set' }).first().click();
  await waitFor(async () => (await aliases()).includes(`quorbel:room:${room}`), 'the room');

  await page.getByLabel('New tag').fill('cosy');
  await page.getByRole('button', { name: 'Add' }).first().click();
  await waitFor(async () => (await aliases()).includes('quorbel:tag:cosy'), 'the tag');
  await page.getByRole('button', { name: 'Remove tag cosy' }).click();
  await waitFor(async () => !(await aliases()).includes('quorbel:tag:cosy'), 'the tag to go');

  await page.goto(`${home.server.url}#/assign`);
  await page.getByRole('button', { name: new RegExp(`Room\\s*${room.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`) }).click();
  await waitFor(async () => (await page.locator('[data-match-id]').count()) === 1, 'the preview');
  assert.deepEqual(await page.locator('[data-match-id]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.matchId)), [seeded.sofa]);
  await context.close();
});

test('a refusal, a starting server or a lost network is shown and the control goes back', async () => {
  const light = await colourLight();
  const { context, page } = await homePage(home, deviceHash(light));
  const brightness = page.locator('[data-brightness]');
  const start = await brightness.inputValue();
  const cases: [string, (route: import('playwright-core').Route) => Promise<void>, RegExp][] = [
    ['413', (route) => route.fulfill({ status: 413, contentType: 'text/plain', body: 'Waiting for bus' }), /Server is starting/],
    ['400', (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ message: 'assign: effect: bad color input' }) }), /bad color input/],
    ['network', (route) => route.abort('connectionrefused'), /cannot be reached/],
  ];
  for (const [name, answer, message] of cases) {
    await page.route('**/command', answer);
    await brightness.focus();
    await page.keyboard.press('ArrowLeft');
    await page.locator('[data-toast]', { hasText: message }).waitFor();
    await waitFor(async () => (await brightness.inputValue()) === start, `${name}: the control to go back`);
    await page.unroute('**/command');
    await page.locator('[data-toast] button').first().click();
    await page.locator('[data-toast]').waitFor({ state: 'detached' });
  }
  await context.close();
});

test('released from its effect, a Hue lamp is no longer driven: a change by hand stays', async () => {
  const bridge = home.hueBridge!;
  const address = bridge.slice('hue:'.length);
  const key = storedKey(home.database, bridge);
  type Light = { id: string; owner: { rid: string }; color?: { xy: { x: number; y: number }; gamut?: unknown } };
  const lights = async () => (await hueApi(address, key, 'GET', '/clip/v2/resource/light')).data as Light[];
  // Lamps the other tests here leave alone.
  const [, light, other] = (await lights()).filter((l) => l.color?.gamut);
  const xyOf = async (l: Light) => (await lights()).find((x) => x.id === l.id)!.color!.xy;
  const byHand = (l: Light) => hueApi(address, key, 'PUT', `/clip/v2/resource/light/${l.id}`, { color: { xy: { x: 0.6, y: 0.32 } } });
  const id = `${bridge}:${light.owner.rid}`;
  const green = { manual: { power: true, color: 'hs:120.00,1.000', intensity: 1, temperature: null } };
  await home.server.command('assign', { match: esc(id), effect: green });
  await waitFor(async () => (await xyOf(light)).y > 0.5, 'the lamp to turn green');
  // While the effect drives it, the server puts a change by hand back.
  await byHand(light);
  await waitFor(async () => (await xyOf(light)).y > 0.5, 'the change by hand to be put back');

  const { context, page } = await homePage(home, deviceHash(id));
  const posted = postedCommands(page);
  await page.getByRole('button', { name: 'Release from its effect' }).click();
  await page.getByText('Released: the lamps keep what they show').waitFor();
  assert.deepEqual(posted, [{ unassign: { match: esc(id) } }]);
  const released = (await home.server.device(id))!;
  assert.equal(released.assignment, null);
  assert.deepEqual(released.desiredState, { power: null, temperature: null, intensity: null, color: null });
  assert.equal(await page.getByRole('button', { name: 'Release from its effect' }).count(), 0);

  await byHand(light);
  await waitFor(async () => ((await home.server.device(id))!.hwState.state.color as string).startsWith('xy:0.6'), 'the server to hear of the change by hand');
  // A lamp of the same bridge driven after that: the pass that sends it would have put the
  // released lamp back too, were it still driven.
  await home.server.command('assign', { match: esc(`${bridge}:${other.owner.rid}`), effect: green });
  await waitFor(async () => (await xyOf(other)).y > 0.5, 'the other lamp to turn green');
  assert.ok((await xyOf(light)).x > 0.55, 'the released lamp keeps the colour set by hand');
  await context.close();
});

test('releasing an effect from the list names the devices it holds', async () => {
  const state = await home.server.state();
  const two = Object.keys(state.devices).filter((id) => id.startsWith(`${home.tradfriGateway}:`) && state.devices[id].hwState).slice(0, 2);
  const solid = { solid: { states: [{ power: true, temperature: null, intensity: 0.6, color: null }], animationMs: 0, interleave: 0 } };
  await home.server.command('assign', { match: `${home.tradfriGateway}:*`, effect: solid });
  // One of them taken by another effect since: releasing the first must leave it with the second.
  await home.server.command('assign', { match: esc(two[1]), effect: { manual: { power: true, color: null, intensity: 0.2, temperature: null } } });
  const first = await waitFor(async () => {
    const s = await home.server.state();
    const owner = s.assignments[s.devices[two[0]].assignment];
    return owner?.effect.solid && s.assignments[s.devices[two[1]].assignment]?.effect.manual ? owner : undefined;
  }, 'both effects');
  const held = (first.deviceIds as string[]).filter((id) => id !== '');
  const { context, page } = await homePage(home, '#/assignments');
  const posted = postedCommands(page);
  await page.locator(`[data-assignment="${first.id}"] [data-release]`).click();
  await waitFor(async () => {
    const s = await home.server.state();
    return held.every((id) => s.devices[id].assignment === null) && s.devices[two[1]].assignment !== null;
  }, 'the held devices to be released, and only they');
  assert.deepEqual(posted, [{ unassign: { match: held.length === 1 ? esc(held[0]) : `{${held.map(esc).join(',')}}` } }]);
  await page.locator(`[data-assignment="${first.id}"]`).waitFor({ state: 'detached' });
  await context.close();
});
