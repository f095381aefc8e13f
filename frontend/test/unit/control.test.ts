import { test } from 'node:test';
import assert from 'node:assert/strict';
import { controlTruth } from '../../src/lib/control.ts';
import type { Device, Effect } from '../../src/lib/model.ts';

const lamp = (desired: Device['desiredState']): Device => ({
  id: 'tradfri:10.0.0.4:5684:65539',
  name: '',
  hwMetadata: null,
  hwState: {
    id: 'tradfri:10.0.0.4:5684:65539',
    internalName: '',
    supportFlags: 7,
    colorFlags: 1,
    buttons: null,
    state: { power: false, temperature: null, intensity: 0.2, color: 'xy:0.3000,0.3000' },
    batteryPercentage: null,
    unreachable: false,
  },
  desiredColorRgb: null,
  activeColorRgb: null,
  desiredState: desired,
  aliases: [],
  assignment: null,
  sensors: {},
  icon: '',
});

const asked = { power: true, temperature: null, intensity: 0.5, color: 'xy:0.4485,0.4402' };
const manual = (values: Record<string, unknown>): Effect => ({ manual: { power: null, color: null, intensity: null, temperature: null, ...values } });

test('the controls show a manual effect as set, else what was asked of the lamp, else what it reports', () => {
  const cases: { name: string; device: Device; effect?: Effect; want: ReturnType<typeof controlTruth> }[] = [
    { name: 'reported only', device: lamp(null), want: { power: false, intensity: 0.2, color: 'xy:0.3000,0.3000' } },
    { name: 'asked', device: lamp(asked), want: { power: true, intensity: 0.5, color: 'xy:0.4485,0.4402' } },
    // The desired state of an earlier assignment may still stand: the manual effect's own values win.
    {
      name: 'manual effect',
      device: lamp(asked),
      effect: manual({ power: true, color: 'hs:180.00,0.800', intensity: 1 }),
      want: { power: true, intensity: 1, color: 'hs:180.00,0.800' },
    },
    { name: 'what a manual effect leaves unset', device: lamp(asked), effect: manual({ power: false }), want: { power: false, intensity: 0.5, color: 'xy:0.4485,0.4402' } },
    { name: 'another kind of effect', device: lamp(asked), effect: { gradient: { states: [] } }, want: { power: true, intensity: 0.5, color: 'xy:0.4485,0.4402' } },
  ];
  for (const { name, device, effect, want } of cases) assert.deepEqual(controlTruth(device, effect), want, name);
});
