// What a device card shows: the swatch (reported and requested colour), the status words and the
// one-line label screen readers hear.
import { cssColor, describeColor, parseColor, kind, type RGB } from './color.ts';
import { displayName, type Device, type State } from './model.ts';

// Nanoleaf panels report their colour only when connecting or searching, so what was asked of
// them is the best picture of what they show.
export const lacksFeedback = (d: Device): boolean => d.id.startsWith('nanoleaf:') && d.id.split(':').length > 2;

export function shownState(d: Device): State | null {
  if (lacksFeedback(d)) return d.desiredState ?? d.hwState?.state ?? null;
  return d.hwState?.state ?? null;
}

export interface SwatchView {
  // Not a light: a sensor, a remote or a hub, shown by its icon.
  sensor: boolean;
  reported?: string;
  requested?: string;
  split: boolean;
  off: boolean;
  noFeedback: boolean;
  intensity?: number;
}

const differs = (a: RGB, b: RGB): boolean =>
  Math.abs(a.red - b.red) > 0.03 || Math.abs(a.green - b.green) > 0.03 || Math.abs(a.blue - b.blue) > 0.03;

// A lamp that is on but reports no colour (a plain white bulb) glows a neutral white.
const plainWhite = 'rgb(255 241 219)';

export function swatchOf(d: Device): SwatchView {
  const noFeedback = lacksFeedback(d);
  const reported = noFeedback ? (d.desiredColorRgb ?? d.activeColorRgb) : d.activeColorRgb;
  const requested = d.desiredColorRgb;
  const state = shownState(d);
  const support = d.hwState?.supportFlags ?? 0;
  return {
    sensor: d.hwState !== null && (support & 7) === 0,
    reported: reported ? cssColor(reported) : state?.power ? plainWhite : undefined,
    requested: requested ? cssColor(requested) : undefined,
    split: !noFeedback && !!reported && !!requested && differs(reported, requested),
    off: state?.power === false,
    noFeedback,
    intensity: state?.intensity ?? undefined,
  };
}

export const percent = (intensity: number): string => `${Math.round(intensity * 100)} %`;

function colourWords(text: string | null): string | undefined {
  if (!text) return undefined;
  const parsed = parseColor(text);
  if (parsed.error !== undefined) return undefined;
  if (kind(parsed.color) === 'k') return `${parsed.color.k} K`;
  return describeColor(text).split(',')[0];
}

export interface Badge {
  text: string;
  tone: 'warn' | 'bad' | 'info';
}

export function badgesOf(d: Device): Badge[] {
  const badges: Badge[] = [];
  const hw = d.hwState;
  if (hw?.unreachable) badges.push({ text: 'Unreachable', tone: 'bad' });
  if (hw?.stale || d.hwMetadata?.stale) badges.push({ text: 'Stale', tone: 'warn' });
  if (hw?.batteryPercentage !== null && hw?.batteryPercentage !== undefined && hw.batteryPercentage < 20) {
    badges.push({ text: `Battery ${hw.batteryPercentage} %`, tone: 'warn' });
  }
  if (lacksFeedback(d)) badges.push({ text: 'No feedback', tone: 'info' });
  if (d.sensors?.temperature !== undefined) badges.push({ text: `${d.sensors.temperature.toFixed(1)} °C`, tone: 'info' });
  if (d.sensors?.lastMotion !== undefined) badges.push({ text: motionText(d.sensors.lastMotion), tone: 'info' });
  return badges;
}

export function motionText(secondsSince: number): string {
  if (secondsSince < 60) return 'Motion now';
  if (secondsSince < 3600) return `Motion ${Math.round(secondsSince / 60)} min ago`;
  return `Motion ${Math.round(secondsSince / 3600)} h ago`;
}

// "Desk lamp, on, 45 %, 2700 K, unreachable"
export function ariaLabelOf(d: Device): string {
  const parts = [displayName(d)];
  const state = shownState(d);
  if (state?.power !== null && state?.power !== undefined) parts.push(state.power ? 'on' : 'off');
  if (state?.power !== false && state?.intensity !== null && state?.intensity !== undefined) parts.push(percent(state.intensity));
  const words = state?.power !== false ? colourWords(state?.color ?? null) : undefined;
  if (words) parts.push(words);
  for (const badge of badgesOf(d)) if (badge.tone !== 'info') parts.push(badge.text.toLowerCase());
  return parts.join(', ');
}

// What a sensor or remote card says in place of a brightness.
export function sensorText(d: Device): string {
  const support = d.hwState?.supportFlags ?? 0;
  if (d.sensors?.temperature !== undefined) return `${d.sensors.temperature.toFixed(1)} °C`;
  if (support & 16) return d.hwState?.buttons?.length ? `${d.hwState.buttons.length} buttons` : 'Buttons';
  if (support & 128) return 'Motion sensor';
  if (support & 32) return 'Temperature sensor';
  return 'Hub';
}
