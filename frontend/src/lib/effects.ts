// The effect kinds as the server runs them: which state each device of an assignment gets at
// each step, so the editor can preview an effect before anything is sent to the lamps.
import { interpolateColor, parseColor, colorString } from './color.ts';
import type { Effect, EffectKind, State, SunSettings } from './model.ts';

export const emptyState = (): State => ({ power: null, temperature: null, intensity: null, color: null });

function interpolateColorText(a: string, b: string, f: number): string {
  const pa = parseColor(a);
  const pb = parseColor(b);
  if (pa.error !== undefined || pb.error !== undefined) return a;
  return colorString(interpolateColor(pa.color, pb.color, f));
}

function mix(a: number | null, b: number | null, f: number): number | null {
  if (a !== null && b !== null) return a * (1 - f) + b * f;
  return a ?? b;
}

// Turning off stays on until the very end of a transition; turning on lights up at its start.
function mixPower(a: boolean | null, b: boolean | null, f: number): boolean | null {
  if (a !== null && b !== null) {
    if (a === b) return a;
    return a ? f < 0.95 : f > 0.05;
  }
  return a ?? b;
}

export function interpolateState(a: State, b: State, f: number): State {
  const color =
    a.color !== null && b.color !== null ? interpolateColorText(a.color, b.color, f) : (a.color ?? b.color);
  return {
    power: mixPower(a.power, b.power, f),
    temperature: mix(a.temperature, b.temperature, f),
    intensity: mix(a.intensity, b.intensity, f),
    color,
  };
}

export function gradientStateFactor(states: State[], interpolate: boolean, factor: number): State {
  const n = states.length;
  const si = interpolate ? 1 / (n - 1) : 1 / n;
  for (let i = 0; i < n; i++) {
    if (i * si <= factor && factor < (i + 1) * si) {
      if (!interpolate || i === n - 1) return states[i];
      return interpolateState(states[i], states[i + 1], (factor - i * si) / si);
    }
  }
  return states[n - 1];
}

export function gradientState(states: State[], interpolate: boolean, index: number, length: number): State {
  const ratio = index / (length - 1);
  // NaN wins, as in the server: a single device takes the last stop.
  const factor = Number.isNaN(ratio) ? ratio : Math.min(ratio, 1);
  return gradientStateFactor(states, interpolate, factor);
}

const mod = (a: number, n: number): number => ((a % n) + n) % n;

export interface EffectParameters {
  states: State[] | null;
  animationMs?: number;
  interleave?: number;
  reverse?: boolean;
  interpolate?: boolean;
  variable?: string;
  min?: number;
  max?: number;
  power?: boolean | null;
  color?: string | null;
  intensity?: number | null;
  temperature?: number | null;
  minKelvin?: number;
  maxKelvin?: number;
  minIntensity?: number;
  maxIntensity?: number;
  sleep?: boolean;
}

export function effectKind(effect: Effect | null | undefined): EffectKind | undefined {
  if (!effect) return undefined;
  for (const k of effectKinds) if (effect[k] !== undefined && effect[k] !== null) return k;
  return undefined;
}

export const effectKinds: readonly EffectKind[] = ['manual', 'solid', 'gradient', 'pattern', 'random', 'vrange', 'adaptive'];

export const parametersOf = (effect: Effect): EffectParameters =>
  (effect[effectKind(effect)!] ?? { states: null }) as unknown as EffectParameters;

const clamp = (x: number, low: number, high: number): number => Math.min(high, Math.max(low, x));

// The state of device `index` of `length` at step `round`; `value` drives a vrange and, as the
// daylight share (0 to 1), an adaptive white; `random`
// replaces the pseudo-random draw of a random effect (for a repeatable preview).
export function effectState(
  effect: Effect,
  index: number,
  length: number,
  round: number,
  value = Number.NaN,
  random: () => number = Math.random,
): State {
  const kind = effectKind(effect);
  const p = parametersOf(effect);
  const states = p.states ?? [];
  const n = states.length;
  switch (kind) {
    case 'manual':
      return { power: p.power ?? null, temperature: p.temperature ?? null, intensity: p.intensity ?? null, color: p.color ?? null };
    case 'solid': {
      if (n === 0) return emptyState();
      if (n === 1) return states[0];
      const interleave = p.interleave ?? 0;
      const steps = Math.max(interleave + 1, 1);
      if (steps === 1) return gradientState(states, interleave !== 0, mod(round, n), n);
      const length2 = n * steps;
      return gradientState([...states, states[0]], true, mod(round, length2), length2 + 1);
    }
    case 'gradient': {
      if (n === 0) return emptyState();
      const r = p.reverse ? -round : round;
      const a = r % length;
      const k = mod(index + length - a, length);
      return gradientState(states, p.interpolate ?? false, k, length);
    }
    case 'pattern':
      return n === 0 ? emptyState() : states[mod(index + round, n)];
    case 'random':
      return n === 0 ? emptyState() : gradientStateFactor(states, p.interpolate ?? false, random());
    case 'vrange': {
      if (n === 0) return emptyState();
      const min = p.min ?? 0;
      const max = p.max ?? 0;
      if (value <= min) return states[0];
      if (value >= max) return states[n - 1];
      return gradientStateFactor(states, p.interpolate ?? false, (value - min) / (max - min));
    }
    case 'adaptive': {
      // Not a number counts as night, as on the server.
      const share = p.sleep || !(value > 0) ? 0 : Math.min(value, 1);
      const minK = p.minKelvin ?? 2200;
      const minI = p.minIntensity ?? 0.4;
      const kelvin = clamp(minK + share * ((p.maxKelvin ?? 5500) - minK), 1000, 10000);
      return {
        power: true,
        temperature: null,
        intensity: clamp(minI + share * ((p.maxIntensity ?? 1) - minI), 0, 1),
        color: `k:${Math.round(kelvin)}`,
      };
    }
    default:
      return emptyState();
  }
}

// The daylight share at `at` (ms since the epoch) on the sun's day, between its samples; NaN
// outside the day or without one.
export function daylightAt(sun: SunSettings | undefined, at: number): number {
  if (!sun?.dayStart || sun.daylight.length === 0 || sun.daylightStepMinutes <= 0) return Number.NaN;
  const position = (at - Date.parse(sun.dayStart)) / (sun.daylightStepMinutes * 60000);
  if (!(position >= 0) || position > sun.daylight.length) return Number.NaN;
  const i = Math.floor(position);
  const a = sun.daylight[Math.min(i, sun.daylight.length - 1)];
  const b = sun.daylight[Math.min(i + 1, sun.daylight.length - 1)];
  return a + (b - a) * (position - i);
}

// Whether the output changes with time: an effect with no positive period applies once.
export function animates(effect: Effect): boolean {
  const kind = effectKind(effect);
  if (kind === 'manual' || kind === 'vrange' || kind === 'adaptive') return false;
  return (parametersOf(effect).animationMs ?? 0) > 0;
}

// A new effect of `kind` with every key the server writes, so what is sent reads back equal.
export function defaultEffect(kind: EffectKind, states: State[]): Effect {
  switch (kind) {
    case 'manual':
      return { manual: { power: true, color: null, intensity: null, temperature: null } };
    case 'solid':
      return { solid: { states, animationMs: 0, interleave: 0 } };
    case 'gradient':
      return { gradient: { states, animationMs: 0, reverse: false, interpolate: true } };
    case 'pattern':
      return { pattern: { states, animationMs: 0 } };
    case 'random':
      return { random: { states, interpolate: false, animationMs: 1000 } };
    case 'vrange':
      return { vrange: { states, variable: 'temperature.avg', min: 18, max: 24, interpolate: true } };
    case 'adaptive':
      return { adaptive: { minKelvin: 2200, maxKelvin: 5500, minIntensity: 0.4, maxIntensity: 1, sleep: false } };
  }
}

// Deep equality of JSON values, key order aside.
export function jsonEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((v, i) => jsonEqual(v, bb[i]));
  }
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && jsonEqual((a as never)[k], (b as never)[k]));
}
