// The kinds of trigger the server runs, one entry each: its event name, whether it watches
// devices (and which devices a picker offers for it), and what its parameter is. Their names and
// texts are under triggers.kinds in messages.ts.
import { Support, has, type Device } from './model.ts';

export type ParameterKind = 'button' | 'temperature' | 'time' | 'sun';

export interface TriggerKind {
  event: string;
  parameter: ParameterKind;
  // The devices it may watch; none for a kind that watches no device.
  watches?: (d: Device) => boolean;
}

const hasButtons = (d: Device): boolean => has(d.hwState?.supportFlags, Support.SB);
const measuresTemperature = (d: Device): boolean => has(d.hwState?.supportFlags, Support.ST);

export const triggerKinds: readonly TriggerKind[] = [
  { event: 'Button', parameter: 'button', watches: hasButtons },
  { event: 'TemperatureAbove', parameter: 'temperature', watches: measuresTemperature },
  { event: 'TemperatureBelow', parameter: 'temperature', watches: measuresTemperature },
  { event: 'Time', parameter: 'time' },
  { event: 'Sun', parameter: 'sun' },
];

// A sun trigger's parameter, "sunset-20": one of the sun's events and whole minutes after it
// (before it: negative), at most half a day either way.
export const sunEvents = ['sunrise', 'sunset', 'dawn', 'dusk'] as const;
export interface SunTime {
  event: string; // empty when none is chosen
  offset: number;
  valid: boolean;
}
export function readSunTime(parameter: string): SunTime {
  const found = /^(sunrise|sunset|dawn|dusk)(?:([+-])(\d{1,3}))?$/.exec(parameter);
  const minutes = found?.[3] ? Number(found[3]) : 0;
  return { event: found?.[1] ?? '', offset: found?.[2] === '-' ? -minutes : minutes, valid: !!found && minutes <= 720 };
}
export const sunTimeText = (event: string, offset: number): string =>
  event === '' ? '' : offset === 0 ? event : `${event}${offset > 0 ? '+' : '-'}${Math.abs(offset)}`;

export const triggerKind = (event: string): TriggerKind | undefined => triggerKinds.find((k) => k.event === event);

// The parameter as the server reads it, or which error the form shows.
export function parameterProblem(kind: TriggerKind | undefined, parameter: string): ParameterKind | undefined {
  switch (kind?.parameter) {
    case 'time':
      return /^\d\d:\d\d$/.test(parameter) ? undefined : 'time';
    case 'sun':
      return readSunTime(parameter).valid ? undefined : 'sun';
    case 'temperature':
      return /^[+-]?(\d+\.?\d*|\.\d+)$/.test(parameter) ? undefined : 'temperature';
    default:
      return parameter === '' ? 'button' : undefined;
  }
}
