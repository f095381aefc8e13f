import { test } from 'node:test';
import assert from 'node:assert/strict';
import { applyChanges } from '../../src/lib/changes.ts';
import { badgesOf, lampText, sensorText, swatchOf } from '../../src/lib/devices.ts';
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
      device('hue:b1:1', ['quorbel:name:Zed', 'quorbel:room:Kitchen'], { name: 'Zed' }),
      device('hue:b1:2', ['quorbel:name:Desk lamp', 'quorbel:room:Office', 'quorbel:group:Lamps'], { name: 'Desk lamp' }),
      device('hue:b1:10', ['quorbel:name:Panel 10', 'quorbel:room:Office'], { name: 'Panel 10' }),
      device('hue:b1:3', ['quorbel:name:panel 2', 'quorbel:room:Office'], { name: 'panel 2' }),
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

test('sections follow rooms, groups and hubs with names in natural order; controllers only head hubs', () => {
  const ids = (grouping: 'rooms' | 'groups' | 'hubs') =>
    sections(home, grouping).map((s) => [s.title, s.devices.map((d) => d.id)]);
  assert.deepEqual(ids('rooms'), [
    ['Kitchen', ['hue:b1:1']],
    ['Office', ['hue:b1:2', 'nanoleaf:10.0.0.5:77', 'hue:b1:3', 'hue:b1:10']],
    ['No room', ['hue:b1:9', 'tradfri:10.0.0.9:5684:65537']],
  ]);
  assert.deepEqual(ids('groups').map(([title]) => title), ['Lamps', 'No group']);
  assert.deepEqual(ids('hubs'), [
    ['hue:b1', ['hue:b1:2', 'hue:b1:9', 'hue:b1:3', 'hue:b1:10', 'hue:b1:1']],
    ['nanoleaf:10.0.0.5', ['nanoleaf:10.0.0.5:77']],
    ['tradfri:10.0.0.9:5684', ['tradfri:10.0.0.9:5684:65537']],
  ]);
});

test('the local resolver matches IDs or aliases of reported devices, saying which matched', () => {
  const matched = (pattern: string) => resolveLocally(Object.values(home.devices), pattern)?.map((m) => [m.device.id, m.via]);
  // The resolver's order (name aliases bytewise), not the one lists show.
  assert.deepEqual(matched('quorbel:room:Office'), [
    ['hue:b1:2', 'quorbel:room:Office'],
    ['hue:b1:10', 'quorbel:room:Office'],
    ['hue:b1:3', 'quorbel:room:Office'],
    ['nanoleaf:10.0.0.5:77', 'quorbel:room:Office'],
  ]);
  assert.deepEqual(matched('hue:*'), []);
  assert.deepEqual(matched('hue:**')?.map(([id]) => id), ['hue:b1:2', 'hue:b1:10', 'hue:b1:1', 'hue:b1:3']);
  assert.deepEqual(matched(''), []);
  assert.equal(matched('['), undefined);
});

test('a card’s words and swatch say what the device shows, each fact once', () => {
  const lamp = device('hue:b1:2', ['quorbel:name:Desk lamp'], { name: 'Desk lamp' });
  lamp.hwState!.unreachable = true;
  assert.equal(lampText(lamp), '45 %');
  assert.deepEqual(badgesOf(lamp).map((b) => b.text), ['Unreachable']);
  const off = device('hue:b1:2', [], { hwState: { ...lamp.hwState!, state: { ...lamp.hwState!.state, power: false } } });
  assert.equal(lampText(off), 'Off');
  const remote = (buttons: string[]) => device('hue:b1:7', [], { hwState: { ...lamp.hwState!, supportFlags: 16, buttons } });
  assert.equal(sensorText(remote(['On'])), '1 button');
  assert.equal(sensorText(remote(['On', 'Off'])), '2 buttons');
  const thermometer = device('hue:b1:8', [], { hwState: { ...lamp.hwState!, unreachable: false, supportFlags: 32 }, sensors: { temperature: 18.06 } });
  assert.equal(sensorText(thermometer), '18.1 °C');
  assert.deepEqual(badgesOf(thermometer), []);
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
