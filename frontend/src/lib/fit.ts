// What a device does with a desired state: fields it cannot take are dropped, whites it cannot
// make become the nearest colour, and colours outside its triangle its nearest colour.
import { colorString, parseColor, toXY, kind } from './color.ts';
import { gamutContains, gamutConform } from './gamut.ts';
import { ColorForm, Support, has, type Device, type State } from './model.ts';

export interface Fitted {
  state: State;
  notes: string[];
}

export function fitState(device: Device, state: State): Fitted {
  const hw = device.hwState;
  const notes: string[] = [];
  if (!hw) return { state, notes: ['no report from its hub yet'] };
  const support = hw.supportFlags;
  const fitted: State = { ...state };
  if (fitted.power !== null && !has(support, Support.P)) {
    fitted.power = null;
    notes.push('cannot switch power');
  }
  if (fitted.intensity !== null && !has(support, Support.I)) {
    fitted.intensity = null;
    notes.push('cannot dim');
  }
  if (fitted.temperature !== null && !has(support, Support.T)) fitted.temperature = null;
  if (fitted.color !== null) {
    const parsed = parseColor(fitted.color);
    if (!has(support, Support.C)) {
      fitted.color = null;
      notes.push('cannot change colour');
    } else if (parsed.error === undefined) {
      let color = parsed.color;
      if (kind(color) === 'k') {
        const range = hw.colorKelvinRange;
        const k = color.k!;
        if (!has(hw.colorFlags, ColorForm.K) || (range && (k < range[0] || k > range[1]))) {
          color = { xy: toXY(color)! };
          notes.push(has(hw.colorFlags, ColorForm.K) ? `${k} K is outside its whites: shown as a colour` : 'no whites: shown as a colour');
        }
      }
      const xy = kind(color) === 'k' ? undefined : toXY(color);
      if (xy && !gamutContains(hw.colorGamut, xy)) {
        color = { xy: gamutConform(hw.colorGamut, xy) };
        notes.push('outside its colours: shows the nearest');
      }
      fitted.color = colorString(color) || fitted.color;
    }
  }
  return { state: fitted, notes };
}
