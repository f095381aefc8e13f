// The snapshot the server serves at GET "/state" and keeps current over "/subscribe-simple", and
// what the screens derive from it: display names, rooms, groups, hubs and the resolver's order.
import type { Gamut } from './gamut.ts';
import type { RGB } from './color.ts';
import { compilePattern } from './glob.ts';
import { naturalCompare } from './i18n.ts';
import { m } from './messages.ts';

export interface State {
  power: boolean | null;
  temperature: number | null;
  intensity: number | null;
  color: string | null;
}

export interface HardwareState {
  id: string;
  internalName: string;
  supportFlags: number;
  colorFlags: number;
  colorGamut?: Gamut;
  colorKelvinRange?: [number, number];
  buttons: string[] | null;
  state: State;
  batteryPercentage: number | null;
  unreachable: boolean;
  stale?: boolean;
}

export interface HardwareMetadata {
  id: string;
  x?: number;
  y?: number;
  o?: number;
  shapeType?: string;
  icon?: string;
  serialNumber?: string;
  firmwareVersion?: string;
  stale?: boolean;
}

export interface Device {
  id: string;
  name: string;
  hwMetadata: HardwareMetadata | null;
  hwState: HardwareState | null;
  desiredColorRgb: RGB | null;
  activeColorRgb: RGB | null;
  desiredState: State | null;
  aliases: string[];
  assignment: string | null;
  sensors: { lastMotion?: number; temperature?: number };
  icon: string;
}

export type EffectKind = 'manual' | 'solid' | 'gradient' | 'pattern' | 'random' | 'vrange' | 'adaptive';
export type Effect = Partial<Record<EffectKind, Record<string, unknown>>>;

export interface Assignment {
  id: string;
  deviceIds: string[] | null;
  effect: Effect | null;
  variables: Record<string, number> | null;
  match?: string;
  origin?: string;
}

export interface Condition {
  scope: string;
  key: string;
  op: string;
  value?: string;
  not?: boolean;
}

export interface Line {
  if?: { condition?: Condition; then?: Line[]; else?: Line[] };
  assign?: { match?: string; effect: Effect | null };
  set?: { scope: string; key: string; value: string };
  select?: { match: string; then: Line[] | null };
}

export interface Trigger {
  id: string;
  name: string;
  event: string;
  deviceMatch: string;
  parameter: string;
  scriptTarget: string;
  scriptName: string;
  scriptPre: Line[] | null;
  scriptPost: Line[] | null;
  lastRun?: string;
  // When a "Time" or "Sun" trigger fires next; null when no time is planned.
  nextRun?: string | null;
}

export interface Hub {
  driver?: string;
  // 'paired', 'connecting', 'connected', 'failed', or what the hub's service says of it:
  // 'unreachable' (since `since`), 'refused' (the key), 'certificate_changed'.
  state?: string;
  error?: string;
  lastLog?: string;
  since?: string;
  // Hubs that stream effects: 'ready', or 'pair again to stream'; and their entertainment areas.
  streaming?: string;
  areas?: HubArea[];
  [key: string]: unknown;
}

export interface HubArea {
  id: string;
  name: string;
  lights: string[];
  channels: number;
  // 'idle', 'streaming', 'taken by another application'
  state: string;
}

// The home's place as the server was given it (or the settings it lacks), and the sun's day there:
// its events and the daylight share every daylightStepMinutes from dayStart.
export interface SunSettings {
  latitude: number | null;
  longitude: number | null;
  elevation: number | null;
  missing: string[];
  date: string;
  dayStart: string | null;
  dawn: string | null;
  sunrise: string | null;
  noon: string | null;
  sunset: string | null;
  dusk: string | null;
  daylight: number[];
  daylightStepMinutes: number;
}

export interface Snapshot {
  devices: Record<string, Device>;
  assignments: Record<string, Assignment>;
  scripts: Record<string, Line[]>;
  triggers: Record<string, Trigger>;
  hubs: Record<string, Hub>;
  variables: Record<string, Record<string, string>>;
  settings?: { sun?: SunSettings };
}

export const emptySnapshot = (): Snapshot => ({ devices: {}, assignments: {}, scripts: {}, triggers: {}, hubs: {}, variables: {} });

// Capability bits of a device.
export const Support = { P: 1, I: 2, C: 4, T: 8, SB: 16, ST: 32, SLL: 64, SP: 128 } as const;
export const ColorForm = { XY: 1, RGB: 2, HS: 4, HSK: 8, K: 16 } as const;

export function flagLetters(flags: number, table: Record<string, number>): string[] {
  return Object.entries(table)
    .filter(([, bit]) => (flags & bit) !== 0)
    .map(([letter]) => letter);
}

export const has = (flags: number | undefined, bit: number): boolean => ((flags ?? 0) & bit) !== 0;
export const isColorCapable = (colorFlags: number): boolean => (colorFlags & 15) !== 0;
export const isWhiteCapable = (colorFlags: number): boolean => (colorFlags & 16) !== 0;

export const prefixes = {
  name: 'quorbel:name:',
  icon: 'quorbel:icon:',
  room: 'quorbel:room:',
  group: 'quorbel:group:',
  tag: 'quorbel:tag:',
  role: 'quorbel:role:',
} as const;

export function aliasValue(device: Device, prefix: string): string | undefined {
  const alias = device.aliases.find((a) => a.startsWith(prefix));
  return alias?.slice(prefix.length);
}

export const aliasValues = (device: Device, prefix: string): string[] =>
  device.aliases.filter((a) => a.startsWith(prefix)).map((a) => a.slice(prefix.length));

export function displayName(device: Device): string {
  return device.name || device.hwState?.internalName || device.id;
}

// Nanoleaf controllers ("nanoleaf:<host>") head their panels; they are never cards.
export const isController = (id: string): boolean => id.startsWith('nanoleaf:') && id.split(':').length === 2;

// Only devices with a hardware report are known to the resolver, so only they can match.
export const isMatchable = (device: Device): boolean => device.hwState !== null && device.hwState !== undefined;

const byteCompare = (a: string, b: string): number => {
  const ea = new TextEncoder().encode(a);
  const eb = new TextEncoder().encode(b);
  const n = Math.min(ea.length, eb.length);
  for (let i = 0; i < n; i++) if (ea[i] !== eb[i]) return ea[i] - eb[i];
  return ea.length - eb.length;
};
export { byteCompare };

// The resolver's order: named devices by their name alias (bytewise), then the rest by ID.
export function resolverOrder(a: Device, b: Device): number {
  const na = a.aliases.find((x) => x.startsWith(prefixes.name));
  const nb = b.aliases.find((x) => x.startsWith(prefixes.name));
  if (na !== undefined && nb === undefined) return -1;
  if (na === undefined && nb !== undefined) return 1;
  if (na !== undefined && nb !== undefined && na !== nb) return byteCompare(na, nb);
  return byteCompare(a.id, b.id);
}

// The order devices are listed in: by the name people read, numbers by their value ("panel 2"
// before "panel 10"). Only where the resolver's order decides something (an effect's spread) is
// that one shown instead.
export const naturalOrder = (a: Device, b: Device): number => naturalCompare(displayName(a), displayName(b)) || byteCompare(a.id, b.id);

export interface PatternMatch {
  device: Device;
  // The ID or alias that matched.
  via: string;
}

// The devices a pattern selects, in the resolver's order; undefined for a pattern that does not
// compile. An empty pattern selects nothing.
export function resolveLocally(devices: Iterable<Device>, pattern: string): PatternMatch[] | undefined {
  if (pattern === '') return [];
  const matcher = compilePattern(pattern);
  if (!matcher) return undefined;
  const matches: PatternMatch[] = [];
  for (const device of [...devices].filter(isMatchable).sort(resolverOrder)) {
    const via = matcher(device.id) ? device.id : device.aliases.find(matcher);
    if (via !== undefined) matches.push({ device, via });
  }
  return matches;
}

// The hub a device belongs to, as a section key: "hue:<bridge>", "nanoleaf:<host>",
// "tradfri:<host>:<port>".
export function hubKey(id: string): string {
  const parts = id.split(':');
  if (parts[0] === 'tradfri') return parts.slice(0, 3).join(':');
  return parts.slice(0, 2).join(':');
}

export interface Section {
  key: string;
  title: string;
  devices: Device[];
}

export type Grouping = 'rooms' | 'groups' | 'hubs';

// Devices in sections by room, group or hub, each in natural order; devices without a room (or
// group) come last.
export function sections(snapshot: Snapshot, grouping: Grouping): Section[] {
  const cards = Object.values(snapshot.devices)
    .filter((d) => !isController(d.id))
    .sort(naturalOrder);
  const bySection = new Map<string, Device[]>();
  const keyOf = (d: Device): string => {
    if (grouping === 'hubs') return hubKey(d.id);
    return aliasValue(d, grouping === 'rooms' ? prefixes.room : prefixes.group) ?? '';
  };
  for (const d of cards) {
    const key = keyOf(d);
    if (!bySection.has(key)) bySection.set(key, []);
    bySection.get(key)!.push(d);
  }
  // A hub that reports no device yet (a controller just paired) still gets its header.
  if (grouping === 'hubs') {
    for (const id of Object.keys(snapshot.devices)) if (isController(id) && !bySection.has(id)) bySection.set(id, []);
  }
  const keys = [...bySection.keys()].sort((a, b) => (a === '' ? 1 : b === '' ? -1 : naturalCompare(a, b)));
  const none = grouping === 'rooms' ? m.home.noRoom : m.home.noGroup;
  return keys.map((key) => ({ key, title: key === '' ? none : key, devices: bySection.get(key)! }));
}
