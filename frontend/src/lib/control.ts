// The quick control of one device: what its controls start from, which of them it has, and the
// manual effect they send.
import { colorString, parseColor, toHS, toXY, kind as colorKind, type Color } from './color.ts';
import { gamutContains } from './gamut.ts';
import { ColorForm, Support, has, type Device, type Effect } from './model.ts';

export interface ControlValues {
  power: boolean | null;
  intensity: number | null;
  color: string | null;
}

export interface Capabilities {
  power: boolean;
  intensity: boolean;
  wheel: boolean;
  kelvin: boolean;
  kelvinRange: [number, number];
}

export function capabilitiesOf(d: Device): Capabilities {
  const hw = d.hwState;
  const support = hw?.supportFlags ?? 0;
  const forms = hw?.colorFlags ?? 0;
  const canColor = has(support, Support.C);
  return {
    power: has(support, Support.P),
    intensity: has(support, Support.I),
    wheel: canColor && (forms & (ColorForm.XY | ColorForm.RGB | ColorForm.HS)) !== 0,
    kelvin: canColor && has(forms, ColorForm.K),
    kelvinRange: hw?.colorKelvinRange ?? [2000, 6500],
  };
}

// What the device was last asked for: while it holds a manual effect, the effect's values as they
// were set (its desired state is fitted to the lamp, and comes a step of the server's effects
// after the assignment, so controls let go at the assignment would show the state before it);
// else its desired state, else what it reports.
export function controlTruth(d: Device, assigned?: Effect): ControlValues {
  const manual = assigned?.manual as { power?: boolean | null; intensity?: number | null; color?: string | null } | undefined;
  const state = d.desiredState ?? d.hwState?.state;
  return {
    power: manual?.power ?? state?.power ?? null,
    intensity: manual?.intensity ?? state?.intensity ?? null,
    color: manual?.color ?? state?.color ?? null,
  };
}

// The manual effect for the controls' values; fields the device cannot take are left unset.
export function manualEffect(values: ControlValues, caps: Capabilities): Effect {
  return {
    manual: {
      power: caps.power ? (values.power ?? true) : null,
      color: caps.wheel || caps.kelvin ? values.color : null,
      intensity: caps.intensity ? values.intensity : null,
      temperature: null,
    },
  };
}

export const hsText = (hue: number, sat: number): string => colorString({ hs: { hue, sat } });
export const kelvinText = (k: number): string => colorString({ k: Math.round(k) });

export function parsed(text: string | null): Color | undefined {
  if (!text) return undefined;
  const p = parseColor(text);
  return p.error === undefined ? p.color : undefined;
}

export function hueSatOf(text: string | null): { hue: number; sat: number } {
  const c = parsed(text);
  const hs = c && colorKind(c) !== 'k' ? toHS(c) : undefined;
  return hs ? { hue: hs.hue, sat: hs.sat } : { hue: 30, sat: 0.5 };
}

export function kelvinOf(text: string | null, range: [number, number]): number {
  const c = parsed(text);
  const k = c?.k ?? Math.round((range[0] + range[1]) / 2);
  return Math.min(range[1], Math.max(range[0], k));
}

// A colour the lamp cannot show exactly: it shows the nearest colour of its triangle.
export function outsideGamut(d: Device, text: string | null): boolean {
  const c = parsed(text);
  if (!c || colorKind(c) === 'k') return false;
  const xy = toXY(c);
  return !!xy && !gamutContains(d.hwState?.colorGamut, xy);
}
