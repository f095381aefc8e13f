// Effects built in the editor, the pattern preview against what the server selects, the "why"
// view, and the client's colour conversions against the server's.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { parseColor, toHS, toRGB, toXY } from '../../src/lib/color.ts';
import { resolveLocally, type Device } from '../../src/lib/model.ts';
import { waitFor } from './harness.ts';
import { seeded, startHome, tradfriColourBulb, type TestHome } from './home.ts';
import { esc, homePage, postedCommands } from './pages.ts';

let home: TestHome;
before(async () => {
  home = await startHome();
});
after(async () => {
  await home?.close();
});

const state = (color: string) => ({ power: true, temperature: null, intensity: 1, color });
const [first, second] = [state('hs:20.00,0.900'), state('hs:280.00,0.700')];

async function assignmentOf(id: string): Promise<Record<string, any> | undefined> {
  const s = await home.server.state();
  const assignment = s.devices[id]?.assignment;
  return assignment ? s.assignments[assignment] : undefined;
}

test('each kind of effect is sent with every key, runs as sent, and the preview lists the devices in the server’s order', async () => {
  const match = `${home.tradfriGateway}:*`;
  const { context, page } = await homePage(home, `#/assign?match=${encodeURIComponent(match)}`);
  const posted = postedCommands(page);
  const kind = page.getByLabel('Kind');
  const number = (label: string) => page.getByLabel(label, { exact: true });
  const table: [string, () => Promise<void>, Record<string, unknown>][] = [
    ['gradient', async () => {}, { gradient: { states: [first, second], animationMs: 0, reverse: false, interpolate: true } }],
    ['pattern', async () => {
      await kind.selectOption('pattern');
    }, { pattern: { states: [first, second], animationMs: 0 } }],
    ['random', async () => {
      await kind.selectOption('random');
    }, { random: { states: [first, second], interpolate: false, animationMs: 1000 } }],
    ['vrange', async () => {
      await kind.selectOption('vrange');
      await number('First state at or below').fill('20');
      await number('Last state at or above').fill('25');
      await number('Last state at or above').blur();
    }, { vrange: { states: [first, second], variable: 'temperature.avg', min: 20, max: 25, interpolate: true } }],
    ['solid', async () => {
      await kind.selectOption('solid');
      await number('Step every (ms)').fill('500');
      await number('Step every (ms)').blur();
    }, { solid: { states: [first, second], animationMs: 500, interleave: 0 } }],
    ['manual', async () => {
      await kind.selectOption('manual');
    }, { manual: { power: true, color: first.color, intensity: 1, temperature: null } }],
  ];
  const lights = await waitFor(async () => {
    const n = await page.locator('[data-preview] [data-count]').innerText().catch(() => '');
    return Number(n) >= 3 && Number(n);
  }, 'the preview');
  for (const [name, build, expected] of table) {
    await build();
    const sent = posted.length;
    await page.locator('[data-apply]').click();
    await waitFor(() => posted.length > sent, `${name} to be posted`);
    assert.deepEqual(posted.at(-1), { assign: { match, effect: expected, origin: 'ui' } }, name);
    const previewIds = await page.locator('[data-match-id]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.matchId));
    const someLight = previewIds[0]!;
    const assignment = await waitFor(async () => {
      const a = await assignmentOf(someLight);
      return a && JSON.stringify(Object.keys(a.effect)) === JSON.stringify([name]) ? a : undefined;
    }, `${name} to run`);
    assert.deepEqual(assignment.effect, expected, name);
    assert.equal(previewIds.length, lights);
    assert.deepEqual(previewIds, assignment.deviceIds, `${name}: preview order`);
    if (name === 'solid') {
      const colourBulb = tradfriColourBulb(home, await home.server.state());
      const colours = new Set<string>();
      await waitFor(async () => {
        const rgb = (await home.server.device(colourBulb))!.desiredColorRgb;
        if (rgb) colours.add(JSON.stringify(rgb));
        return colours.size >= 2;
      }, 'the solid effect to step between its two states', 15000);
    }
  }
  await context.close();
});

test('the preview selects what the server selects, and a pattern that selects nothing cannot be applied', async () => {
  const { context, page } = await homePage(home, '#/assign');
  const field = page.getByLabel('Devices', { exact: true });
  const table: [string, boolean][] = [
    ['hue:**', true],
    ['hue:*', false],
    ['quorbel:room:Living room', true],
    [`{${seeded.desk},${seeded.panelB}}`, true],
    ['[', false],
    ['', false],
  ];
  for (const [pattern, applicable] of table) {
    await field.fill(pattern);
    await waitFor(async () => (await page.locator('[data-preview]').innerText()).length > 0, 'the preview');
    const apply = page.locator('[data-apply]');
    await waitFor(async () => (await apply.isDisabled()) === !applicable, `${pattern}: Apply ${applicable ? 'enabled' : 'disabled'}`);
    if (!applicable) {
      assert.match(await page.locator('[data-preview]').innerText(), /Matches nothing/);
      continue;
    }
    const preview = await page.locator('[data-match-id]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.matchId!));
    if (preview.length === 12) await page.getByRole('button', { name: /Show all/ }).click();
    const all = await page.locator('[data-match-id]').evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.matchId!));
    await page.getByLabel('Kind').selectOption('manual');
    await apply.click();
    await waitFor(async () => {
      const a = await assignmentOf(all[0]);
      return a?.effect.manual && JSON.stringify(a.deviceIds) === JSON.stringify(all);
    }, `${pattern}: an assignment of the previewed devices, ${all.join(' ')}`);
    await page.getByLabel('Kind').selectOption('gradient');
  }
  await context.close();
});

test('why: a gradient lamp names its effect and place, keeps its slot when moved, and the script that made it', async () => {
  const room = 'quorbel:room:Living room';
  await home.server.command('updateScript', {
    name: 'Glow',
    lines: [{ assign: { match: '*', effect: { gradient: { states: [first, second], animationMs: 0, reverse: false, interpolate: true } } } }],
  });
  await waitFor(async () => 'Glow' in (await home.server.state()).scripts, 'the script');
  await home.server.command('executeScript', { name: 'Glow', match: room });
  const { devices: roomDevices } = (await (await fetch(`${home.server.url}resolve?match=${encodeURIComponent(room)}`)).json()) as { devices: string[] };
  // The assignment shows before every device it takes has reported in.
  const members = await waitFor(async () => {
    const a = await assignmentOf(seeded.panelA);
    return a?.effect.gradient && JSON.stringify(a.deviceIds) === JSON.stringify(roomDevices) && (a.deviceIds as string[]);
  }, 'the gradient on the whole room');
  const { context, page } = await homePage(home, `#/why/${encodeURIComponent(seeded.panelA)}`);
  const position = members.indexOf(seeded.panelA) + 1;
  await page.locator('[data-owner] [data-kind]', { hasText: 'gradient' }).waitFor();
  assert.equal(await page.locator('[data-owner] [data-position]').innerText(), `${position} of ${members.length}`);
  assert.match(await page.locator('[data-source]').innerText(), /Glow/);

  await home.server.command('assign', { match: esc(seeded.panelA), effect: { manual: { power: true, color: 'k:3000', intensity: 0.5, temperature: null } } });
  await page.locator('[data-owner] [data-kind]', { hasText: 'manual' }).waitFor();
  const old = await assignmentOf(seeded.panelB);
  assert.equal(old!.deviceIds[members.indexOf(seeded.panelA)], '');
  await page.goto(`${home.server.url}#/why/${encodeURIComponent(seeded.panelB)}`);
  await page.locator('[data-owner] [data-position]', { hasText: `${members.indexOf(seeded.panelB) + 1} of ${members.length}` }).waitFor();
  await context.close();
});

test('colour texts convert in the page as the server converts them', async () => {
  const texts = ['hs:120,1', 'hs:359.5,0.25', 'k:2700', 'k:2750', 'kelvin:6500', 'rgb:#ff8000', 'rgb:#f80', 'rgb:0.2,0.4,0.6', 'xy:0.3,0.3', 'xy:0.64,0.33', 'hsk:10,0.5,3000', 'xy:0.4,0.4|rgb', 'rgb:#00ff00|hs'];
  for (const text of texts) {
    const response = await fetch(`${home.server.url}color/${encodeURIComponent(text)}`);
    assert.equal(response.status, 200, text);
    const server = (await response.json()) as { rgb?: Record<string, number>; hs?: Record<string, number>; xy?: Record<string, number>; k?: number };
    const color = parseColor(text).color!;
    const pairs: [string, number | undefined, number | undefined][] = [
      ['red', toRGB(color)?.red, server.rgb?.red],
      ['green', toRGB(color)?.green, server.rgb?.green],
      ['blue', toRGB(color)?.blue, server.rgb?.blue],
      ['hue', toHS(color)?.hue, server.hs?.hue],
      ['sat', toHS(color)?.sat, server.hs?.sat],
      ['x', toXY(color)?.x, server.xy?.x],
      ['y', toXY(color)?.y, server.xy?.y],
    ];
    for (const [what, mine, theirs] of pairs) {
      assert.ok(mine !== undefined && theirs !== undefined && Math.abs(mine - theirs) <= 0.002, `${text} ${what}: ${mine} here, ${theirs} on the server`);
    }
    assert.equal(color.k, server.k, `${text} k`);
  }
  for (const text of ['hs:abc,1', 'foo:1', 'rgb:#ff80']) {
    const response = await fetch(`${home.server.url}color/${encodeURIComponent(text)}`);
    assert.equal(response.status, 400, text);
    assert.equal((await response.text()).trim(), parseColor(text).error, text);
  }
});

test('the local pattern matcher agrees with the server’s resolver', async () => {
  const devices = Object.values((await home.server.state()).devices) as Device[];
  const patterns = ['**', 'hue:**', 'hue:*', '*:*', 'quorbel:room:*', 'quorbel:room:Living room', `{${seeded.desk},${seeded.panelB}}`, 'nanoleaf:*:10?', 'tradfri:**:6554[0-9]', '[!h]*:**', '[', '{a', '', 'quorbel:name:*lamp*'];
  for (const pattern of patterns) {
    const answer = (await (await fetch(`${home.server.url}resolve?match=${encodeURIComponent(pattern)}`)).json()) as { valid: boolean; devices: string[] };
    const local = resolveLocally(devices, pattern);
    assert.equal(answer.valid, local !== undefined && pattern !== '', `${pattern}: valid`);
    assert.deepEqual(answer.devices, local?.map((m) => m.device.id) ?? [], pattern);
  }
});
