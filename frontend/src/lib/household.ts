// What Home offers a household: a room's (or group's) lamps switched and dimmed together, a tap
// that toggles one lamp, and names shown without the room they sit in. Each change is one manual
// assign that sets only what changed, so the lamps keep their colours.
import { shownState } from './devices.ts';
import { esc } from './glob.ts';
import { Support, displayName, has, prefixes, type Device, type Effect } from './model.ts';

export type PowerSummary = 'on' | 'off' | 'mixed' | 'none';

// Devices that can be switched: lamps, plugs and panels, not buttons or sensors.
export const isLamp = (d: Device): boolean => has(d.hwState?.supportFlags, Support.P);

export function powerSummary(lamps: readonly Device[]): PowerSummary {
  const powers = lamps.map((d) => shownState(d)?.power === true);
  if (powers.length === 0) return 'none';
  if (powers.every(Boolean)) return 'on';
  return powers.some(Boolean) ? 'mixed' : 'off';
}

// The brightness the lamps that are on show, on average; undefined when none is on and dimmable.
export function averageBrightness(lamps: readonly Device[]): number | undefined {
  const levels = lamps
    .filter((d) => has(d.hwState?.supportFlags, Support.I))
    .map((d) => shownState(d))
    .filter((s) => s?.power === true && s.intensity !== null)
    .map((s) => s!.intensity!);
  return levels.length ? levels.reduce((a, b) => a + b, 0) / levels.length : undefined;
}

const manual = (change: { power?: boolean; intensity?: number }): Effect => ({
  manual: { power: change.power ?? null, color: null, intensity: change.intensity ?? null, temperature: null },
});
export const powerEffect = (power: boolean): Effect => manual({ power });
export const brightnessEffect = (intensity: number): Effect => manual({ intensity });

export type Place = 'room' | 'group';
export const placePattern = (place: Place, name: string): string => prefixes[place] + esc(name);

// "Living room lamp" in the Living room reads "Lamp"; a name that is only the room stays.
export function shortName(device: Device, place: string | undefined): string {
  const name = displayName(device);
  if (!place || name.length <= place.length || name.slice(0, place.length).toLowerCase() !== place.toLowerCase()) return name;
  const rest = name.slice(place.length).replace(/^[\s:–-]+/, '');
  if (rest === '' || rest.length === name.length - place.length) return name;
  return rest[0].toUpperCase() + rest.slice(1);
}
