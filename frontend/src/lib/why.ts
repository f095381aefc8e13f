// "Why is this lamp this colour": who drives it, from which place of its assignment, who made the
// assignment, and why the lamp may show something else than what was asked.
import { effectState, jsonEqual, effectKind, parametersOf } from './effects.ts';
import { fitState } from './fit.ts';
import { m } from './messages.ts';
import type { Assignment, Device, Effect, Line, Snapshot, State, Trigger } from './model.ts';

export interface Owner {
  assignment: Assignment;
  kind: string;
  position: number; // 0-based, blanks counted
  length: number;
  factor?: number;
  variable?: { name: string; value: number | undefined; min: number; max: number };
}

export function ownerOf(snapshot: Snapshot, device: Device): Owner | undefined {
  const assignment = device.assignment ? snapshot.assignments[device.assignment] : undefined;
  if (!assignment) return undefined;
  const ids = assignment.deviceIds ?? [];
  const position = ids.indexOf(device.id);
  const kind = effectKind(assignment.effect) ?? 'unknown';
  const owner: Owner = { assignment, kind, position, length: ids.length };
  if (kind === 'gradient' && ids.length > 1) owner.factor = position / (ids.length - 1);
  if (kind === 'vrange' && assignment.effect) {
    const p = parametersOf(assignment.effect);
    const name = p.variable ?? '';
    owner.variable = { name, value: assignment.variables?.[name], min: p.min ?? 0, max: p.max ?? 0 };
  }
  return owner;
}

export interface LikelySource {
  kind: 'script' | 'trigger';
  name: string;
  id?: string;
}

function linesAssigning(lines: Line[] | null | undefined, effect: Effect): boolean {
  for (const line of lines ?? []) {
    if (line.assign && jsonEqual(line.assign.effect, effect)) return true;
    if (line.if && (linesAssigning(line.if.then, effect) || linesAssigning(line.if.else, effect))) return true;
    if (line.select && linesAssigning(line.select.then, effect)) return true;
  }
  return false;
}

// Scripts and triggers whose lines assign exactly this effect: the likely makers of an
// assignment that does not say where it came from.
export function likelySources(snapshot: Snapshot, effect: Effect | null): LikelySource[] {
  if (!effect) return [];
  const sources: LikelySource[] = [];
  for (const [name, lines] of Object.entries(snapshot.scripts)) {
    if (linesAssigning(lines, effect)) sources.push({ kind: 'script', name });
  }
  for (const trigger of Object.values(snapshot.triggers)) {
    if (linesAssigning(trigger.scriptPre, effect) || linesAssigning(trigger.scriptPost, effect)) {
      sources.push({ kind: 'trigger', name: trigger.name, id: trigger.id });
    }
  }
  return sources;
}

// Who made an assignment, from the origin the server gave it: this app, a script by its name, or
// a trigger by its ID (with the script it runs).
export type Source =
  | { kind: 'ui' }
  | { kind: 'script'; name: string }
  | { kind: 'trigger'; trigger?: Trigger; id: string }
  | { kind: 'other'; text: string };

export function sourceOf(snapshot: Snapshot, origin: string): Source {
  if (origin === 'ui') return { kind: 'ui' };
  if (origin.startsWith('script:')) return { kind: 'script', name: origin.slice('script:'.length) };
  if (origin.startsWith('trigger:')) {
    const id = origin.slice('trigger:'.length);
    return { kind: 'trigger', id, trigger: snapshot.triggers[id] };
  }
  return { kind: 'other', text: origin };
}

// What the device's effect asks of it now (the first step of an animation).
export function askedOf(owner: Owner): State | undefined {
  const effect = owner.assignment.effect;
  if (!effect || owner.position < 0) return undefined;
  return effectState(effect, owner.position, owner.length, 0, owner.variable?.value ?? Number.NaN, () => 0);
}

// Reasons a lamp may show something other than what was asked of it: its hub's state, what the
// lamp cannot take of what its effect asks (fitted as the server fits it), and its hub's ways.
export function mismatchReasons(device: Device, asked?: State): string[] {
  const reasons: string[] = [];
  const hw = device.hwState;
  const words = m.why.reasons;
  if (!hw) return [words.noReport];
  if (hw.stale) reasons.push(words.stale);
  if (hw.unreachable) reasons.push(words.unreachable);
  const wanted = asked ?? device.desiredState;
  if (wanted) reasons.push(...fitState(device, wanted).notes.map(words.it));
  if (device.id.startsWith('tradfri:')) reasons.push(words.tradfri);
  if (device.id.startsWith('nanoleaf:')) reasons.push(words.nanoleaf);
  return reasons;
}
