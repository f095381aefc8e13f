// What a device card shows: the swatch (reported and requested colour), the status words and the
// badges; a card's accessible name is the text it shows.
import { cssColor, type RGB } from './color.ts';
import { formatCelsius, formatNumber, formatPercent } from './i18n.ts';
import { m } from './messages.ts';
import type { Device, State } from './model.ts';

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

export const percent = formatPercent;

export interface Badge {
  text: string;
  tone: 'warn' | 'bad' | 'info';
}

// Temperatures are the status of a sensor's card, so no badge repeats them.
export function badgesOf(d: Device): Badge[] {
  const badges: Badge[] = [];
  const hw = d.hwState;
  if (hw?.unreachable) badges.push({ text: m.card.unreachable, tone: 'bad' });
  if (hw?.stale || d.hwMetadata?.stale) badges.push({ text: m.card.stale, tone: 'warn' });
  if (hw?.batteryPercentage !== null && hw?.batteryPercentage !== undefined && hw.batteryPercentage < 20) {
    badges.push({ text: m.card.battery(formatPercent(hw.batteryPercentage / 100)), tone: 'warn' });
  }
  if (lacksFeedback(d)) badges.push({ text: m.card.noFeedback, tone: 'info' });
  if (d.sensors?.lastMotion !== undefined) badges.push({ text: motionText(d.sensors.lastMotion), tone: 'info' });
  return badges;
}

export function motionText(secondsSince: number): string {
  if (secondsSince < 60) return m.card.motionNow;
  if (secondsSince < 3600) return m.card.motionMinutes(formatNumber(Math.round(secondsSince / 60)));
  return m.card.motionHours(formatNumber(Math.round(secondsSince / 3600)));
}

// What a sensor or remote card says in place of a brightness.
export function sensorText(d: Device): string {
  const support = d.hwState?.supportFlags ?? 0;
  if (d.sensors?.temperature !== undefined) return formatCelsius(d.sensors.temperature);
  const buttons = d.hwState?.buttons?.length ?? 0;
  if (support & 16) return buttons ? m.card.buttons(buttons, formatNumber(buttons)) : m.card.buttonsUnknown;
  if (support & 128) return m.card.motionSensor;
  if (support & 32) return m.card.temperatureSensor;
  return m.card.hub;
}

// What a lamp's card says under its name: off, its brightness, or on.
export function lampText(d: Device): string {
  const state = shownState(d);
  if (state?.power === false) return m.card.off;
  if (state?.intensity !== null && state?.intensity !== undefined) return formatPercent(state.intensity);
  return m.card.on;
}
