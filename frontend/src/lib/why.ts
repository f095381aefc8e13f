// "Why is this lamp this colour": who drives it, from which place of its assignment, who made the
// assignment, and why the lamp may show something else than what was asked.
import { jsonEqual, effectKind, parametersOf } from './effects.ts';
import { fitState } from './fit.ts';
import type { Assignment, Device, Effect, Line, Snapshot } from './model.ts';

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

export function originText(origin: string): string {
  if (origin === 'ui') return 'set from this app';
  if (origin.startsWith('script:')) return `set by the script “${origin.slice(7)}”`;
  if (origin.startsWith('trigger:')) return `set by a trigger (${origin.slice(8)})`;
  return origin;
}

// Reasons a lamp may show something other than what was asked of it.
export function mismatchReasons(device: Device): string[] {
  const reasons: string[] = [];
  const hw = device.hwState;
  if (!hw) return ['Its hub has not reported it since the server started.'];
  if (hw.stale) reasons.push('Stale: its hub has been silent since the server started, so the report is from before.');
  if (hw.unreachable) reasons.push('Unreachable: its hub cannot reach it, so it keeps whatever it had.');
  if (device.desiredState) reasons.push(...fitState(device, device.desiredState).notes.map((n) => `It ${n}.`));
  if (device.id.startsWith('tradfri:')) reasons.push('TRÅDFRI gateways are asked again every 10 s, so a change by hand is put back.');
  if (device.id.startsWith('nanoleaf:')) reasons.push('Nanoleaf panels do not report their colour back: what is shown is what was sent.');
  return reasons;
}
