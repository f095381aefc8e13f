// What a device does with a desired state, as the server's enforcer fits it: fields the device
// cannot take are dropped, a colour in a form it cannot take becomes its first colour form (a
// white-only lamp has none, and keeps its white), Kelvin outside a colour lamp's whites becomes
// a colour; then the hub shows a colour outside the lamp's triangle as its nearest colour.
import { colorString, parseColor, toHS, toRGB, toXY, type Color } from './color.ts';
import { gamutContains, gamutConform } from './gamut.ts';
import { m } from './messages.ts';
import { ColorForm, Support, has, isColorCapable, type Device, type HardwareState, type State } from './model.ts';

export interface Fitted {
  state: State;
  notes: string[];
}

function fits(c: Color, hw: HardwareState): boolean {
  const forms = hw.colorFlags;
  if (c.k !== undefined && !has(forms, ColorForm.K)) return false;
  if (c.xy && !has(forms, ColorForm.XY)) return false;
  if (c.rgb && !has(forms, ColorForm.RGB)) return false;
  if (c.hs && !has(forms, ColorForm.HS)) return false;
  // A colour lamp takes Kelvin only within its range; a white-only lamp takes any Kelvin.
  const range = hw.colorKelvinRange;
  return !(c.k !== undefined && isColorCapable(forms) && range && (c.k < range[0] || c.k >= range[1]));
}

function firstColorForm(c: Color, forms: number): Color | undefined {
  if (has(forms, ColorForm.XY)) return { xy: toXY(c)! };
  if (has(forms, ColorForm.RGB)) return { rgb: toRGB(c)! };
  if (has(forms, ColorForm.HS)) return { hs: toHS(c)! };
  return undefined;
}

export function fitState(device: Device, state: State): Fitted {
  const hw = device.hwState;
  if (!hw) return { state, notes: [m.fit.noReport] };
  const support = hw.supportFlags;
  const notes: string[] = [];
  const fitted: State = { power: null, temperature: null, intensity: null, color: null };
  if (has(support, Support.P)) fitted.power = state.power;
  else if (state.power !== null) notes.push(m.fit.noPower);
  if (has(support, Support.T)) fitted.temperature = state.temperature;
  if (has(support, Support.I)) fitted.intensity = state.intensity;
  else if (state.intensity !== null) notes.push(m.fit.noDim);
  if (state.color === null) return { state: fitted, notes };
  if (!has(support, Support.C)) {
    notes.push(m.fit.noColour);
    return { state: fitted, notes };
  }
  const parsed = parseColor(state.color);
  if (parsed.error !== undefined) return { state: { ...fitted, color: state.color }, notes };
  let color: Color | undefined = parsed.color;
  if (!fits(color, hw)) {
    const asked = color;
    color = firstColorForm(color, hw.colorFlags);
    if (!color) notes.push(m.fit.whitesOnly);
    else if (asked.k !== undefined && asked.hs === undefined) {
      notes.push(has(hw.colorFlags, ColorForm.K) ? m.fit.outsideWhites(String(asked.k)) : m.fit.noWhites);
    }
  }
  const xy = color && color.k === undefined ? toXY(color) : undefined;
  if (color && xy && !gamutContains(hw.colorGamut, xy)) {
    color = { xy: gamutConform(hw.colorGamut, xy) };
    notes.push(m.fit.outsideColours);
  }
  fitted.color = color ? colorString(color) || null : null;
  return { state: fitted, notes };
}
