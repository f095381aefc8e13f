import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseColor } from '../../src/lib/color.ts';
import { fitState } from '../../src/lib/fit.ts';
import { averageBrightness, powerSummary, shortName } from '../../src/lib/household.ts';
import { browserLanguage, naturalCompare } from '../../src/lib/i18n.ts';
import { messages } from '../../src/lib/messages.ts';
import type { Device, HardwareState, State } from '../../src/lib/model.ts';

const lamp = (name: string, power: boolean | null, intensity: number | null, hw: Partial<HardwareState> = {}): Device => ({
  id: `hue:b:${name}`,
  name,
  hwMetadata: null,
  hwState: {
    id: `hue:b:${name}`,
    internalName: name,
    supportFlags: 7,
    colorFlags: 17,
    colorKelvinRange: [2000, 6500],
    buttons: null,
    state: { power, temperature: null, intensity, color: null },
    batteryPercentage: null,
    unreachable: false,
    ...hw,
  },
  desiredColorRgb: null,
  activeColorRgb: null,
  desiredState: null,
  aliases: [],
  assignment: null,
  sensors: {},
  icon: '',
});

test('a room’s switch shows on, off or mixed from its lamps, and its slider their mean brightness', () => {
  const table: [Device[], string, number | undefined][] = [
    [[lamp('a', true, 0.2), lamp('b', true, 0.6)], 'on', 0.4],
    [[lamp('a', true, 0.3), lamp('b', false, 0.9)], 'mixed', 0.3],
    [[lamp('a', false, 0.3), lamp('b', null, null)], 'off', undefined],
    [[], 'none', undefined],
  ];
  for (const [lamps, summary, brightness] of table) {
    assert.equal(powerSummary(lamps), summary);
    assert.equal(averageBrightness(lamps), brightness);
  }
});

test('names drop the room they sit in, unless nothing would be left', () => {
  const table: [string, string, string][] = [
    ['Living room lamp', 'Living room', 'Lamp'],
    ['living room: sofa', 'Living room', 'Sofa'],
    ['Living room', 'Living room', 'Living room'],
    ['Hallway spot', 'Hall', 'Hallway spot'],
    ['Desk lamp', 'Office', 'Desk lamp'],
  ];
  for (const [name, room, shown] of table) assert.equal(shortName(lamp(name, true, 1), room), shown, name);
});

// The enforcer's fitting, case by case: what the lamp is sent for what is asked.
test('states are fitted as the server fits them, with the reason in words', () => {
  const asked = (color: string | null, extra: Partial<State> = {}): State => ({ power: true, temperature: null, intensity: 0.5, color, ...extra });
  const whiteOnly = lamp('w', true, 1, { colorFlags: 16, colorKelvinRange: [2200, 6500] });
  const colourOnly = lamp('c', true, 1, { colorFlags: 1 });
  const colourAndWhites = lamp('cw', true, 1);
  const onOff = lamp('p', true, null, { supportFlags: 1, colorFlags: 0 });
  const table: [Device, State, string | null, string[]][] = [
    [whiteOnly, asked('hs:0.00,1.000'), null, ['can show only whites: it keeps its white']],
    [whiteOnly, asked('k:9000'), 'k:9000', []],
    [colourAndWhites, asked('k:2700'), 'k:2700', []],
    [colourAndWhites, asked('k:6500'), 'xy:0.3137,0.3237', ['6500 K is outside its whites: shown as a colour']],
    [colourOnly, asked('k:2700'), 'xy:0.4599,0.4106', ['no whites: shown as a colour']],
    [colourOnly, asked('hs:120.00,1.000'), 'xy:0.3000,0.6000', []],
    [onOff, asked('hs:120.00,1.000'), null, ['cannot dim', 'cannot show colour']],
  ];
  for (const [device, state, color, notes] of table) {
    const fitted = fitState(device, state);
    const near = (a: string | null, b: string | null) => {
      if (a === null || b === null || !a.startsWith('xy:')) return a === b;
      const [pa, pb] = [parseColor(a), parseColor(b)];
      return pa.error === undefined && pb.error === undefined && Math.abs(pa.color.xy!.x - pb.color.xy!.x) < 0.01 && Math.abs(pa.color.xy!.y - pb.color.xy!.y) < 0.01;
    };
    assert.ok(near(fitted.state.color, color), `${device.name} ${state.color}: ${fitted.state.color}`);
    assert.deepEqual(fitted.notes, notes, `${device.name} ${state.color}`);
  }
});

test('the page speaks the browser’s first language it knows and sorts names as people read them', () => {
  assert.equal(browserLanguage(['fr-FR', 'de-AT', 'en']), 'de');
  assert.equal(browserLanguage(['en-GB', 'de']), 'en');
  assert.equal(browserLanguage(['ja']), 'en');
  assert.deepEqual(['Panel 10', 'panel 2', 'Panel 1'].sort(naturalCompare), ['Panel 1', 'panel 2', 'Panel 10']);
  // Both tables name the same texts; the compiler holds their shapes, this their functions.
  const keys = (o: object, at = ''): string[] =>
    Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' ? keys(v, `${at}${k}.`) : [`${at}${k}:${typeof v}`]));
  assert.deepEqual(keys(messages.de).sort(), keys(messages.en).sort());
});
