import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyChanges } from '../../src/lib/changes.ts';
import { ariaLabelOf, swatchOf } from '../../src/lib/devices.ts';
import { resolveLocally, sections, type Device, type Snapshot } from '../../src/lib/model.ts';
import { parseRoute } from '../../src/lib/routes.ts';

function device(id: string, aliases: string[] = [], extra: Partial<Device> = {}): Device {
  return {
    id,
    name: '',
    hwMetadata: null,
    hwState: {
      id,
      internalName: '',
      supportFlags: 7,
      colorFlags: 1,
      buttons: null,
      state: { power: true, temperature: null, intensity: 0.45, color: 'k:2700' },
      batteryPercentage: null,
      unreachable: false,
    },
    desiredColorRgb: null,
    activeColorRgb: null,
    desiredState: null,
    aliases,
    assignment: null,
    sensors: {},
    icon: '',
    ...extra,
  };
}

const home: Snapshot = {
  devices: Object.fromEntries(
    [
      device('hue:b1:1', ['quorbel:name:Zed', 'quorbel:room:Kitchen']),
      device('hue:b1:2', ['quorbel:name:Desk lamp', 'quorbel:room:Office', 'quorbel:group:Lamps']),
      device('nanoleaf:10.0.0.5'),
      device('nanoleaf:10.0.0.5:77', ['quorbel:room:Office']),
      device('tradfri:10.0.0.9:5684:65537'),
      device('hue:b1:9', [], { hwState: null }),
    ].map((d) => [d.id, d]),
  ),
  assignments: {},
  scripts: {},
  triggers: {},
  hubs: {},
  variables: {},
};

test('sections follow rooms, groups and hubs in the resolver’s order; controllers only head hubs', () => {
  const ids = (grouping: 'rooms' | 'groups' | 'hubs') =>
    sections(home, grouping).map((s) => [s.title, s.devices.map((d) => d.id)]);
  assert.deepEqual(ids('rooms'), [
    ['Kitchen', ['hue:b1:1']],
    ['Office', ['hue:b1:2', 'nanoleaf:10.0.0.5:77']],
    ['No room', ['hue:b1:9', 'tradfri:10.0.0.9:5684:65537']],
  ]);
  assert.deepEqual(ids('groups').map(([title]) => title), ['Lamps', 'No group']);
  assert.deepEqual(ids('hubs'), [
    ['hue:b1', ['hue:b1:2', 'hue:b1:1', 'hue:b1:9']],
    ['nanoleaf:10.0.0.5', ['nanoleaf:10.0.0.5:77']],
    ['tradfri:10.0.0.9:5684', ['tradfri:10.0.0.9:5684:65537']],
  ]);
});

test('the local resolver matches IDs or aliases of reported devices, saying which matched', () => {
  const matched = (pattern: string) => resolveLocally(Object.values(home.devices), pattern)?.map((m) => [m.device.id, m.via]);
  assert.deepEqual(matched('quorbel:room:Office'), [
    ['hue:b1:2', 'quorbel:room:Office'],
    ['nanoleaf:10.0.0.5:77', 'quorbel:room:Office'],
  ]);
  assert.deepEqual(matched('hue:*'), []);
  assert.deepEqual(matched('hue:**')?.map(([id]) => id), ['hue:b1:2', 'hue:b1:1']);
  assert.deepEqual(matched(''), []);
  assert.equal(matched('['), undefined);
});

test('a card’s label and swatch say what the lamp shows', () => {
  const lamp = device('hue:b1:2', ['quorbel:name:Desk lamp'], { name: 'Desk lamp' });
  lamp.hwState!.unreachable = true;
  assert.equal(ariaLabelOf(lamp), 'Desk lamp, on, 45 %, 2700 K, unreachable');
  const split = swatchOf({ ...lamp, activeColorRgb: { red: 1, green: 0, blue: 0 }, desiredColorRgb: { red: 0, green: 0, blue: 1 } });
  assert.equal(split.split, true);
  const panel = swatchOf(device('nanoleaf:10.0.0.5:77', [], { desiredColorRgb: { red: 0, green: 1, blue: 0 } }));
  assert.deepEqual([panel.reported, panel.noFeedback, panel.split], ['rgb(0 255 0)', true, false]);
});

test('changes replace named entries, null deletes, a quiet message changes nothing', () => {
  const changed = applyChanges(home, { devices: { 'hue:b1:1': null, 'x:1': device('x:1') }, scripts: {}, hubs: { 'hue:b1': { state: 'connected' } } });
  assert.ok(!('hue:b1:1' in changed.devices) && 'x:1' in changed.devices);
  assert.equal(changed.hubs?.['hue:b1'].state, 'connected');
  assert.ok('hue:b1:1' in home.devices);
  assert.equal(applyChanges(home, { devices: {}, assignments: {}, scripts: {}, triggers: {} }), home);
});

test('hash routes name their screen; other paths are unknown', () => {
  assert.deepEqual(parseRoute('#/device/hue%3Ab1%3A1'), { name: 'device', id: 'hue:b1:1' });
  assert.deepEqual(parseRoute('#/assign?match=%7Ba%2Cb%7D'), { name: 'assign', match: '{a,b}', edit: undefined });
  assert.deepEqual(parseRoute(''), { name: 'home' });
  assert.equal(parseRoute('#/nowhere').name, 'notFound');
  assert.equal(parseRoute('#/device/%E0%A4%A').name, 'notFound');
});
