// Colour values as the server writes them: the text forms ("hs:120.00,1.000", "k:2700",
// "rgb:#ff8000", "xy:0.3,0.3|rgb"), their conversions and blending, computed the way the server
// computes them so that a swatch or a preview shows what the lamps will show.
import { formatPercent } from './i18n.ts';
import { m, type Messages } from './messages.ts';

export interface RGB {
  red: number;
  green: number;
  blue: number;
}
export interface HueSat {
  hue: number;
  sat: number;
}
export interface XY {
  x: number;
  y: number;
}
export interface Color {
  rgb?: RGB;
  hs?: HueSat;
  k?: number;
  xy?: XY;
}

export const ErrBadColorInput = 'bad color input';
export const ErrUnknownColorFormat = 'bad color format';

export type ParseResult = { color: Color; error?: undefined } | { color?: undefined; error: string };

interface Hsv {
  h: number;
  s: number;
  v: number;
}
interface Xyz {
  x: number;
  y: number;
  z: number;
}

// Also turns -0 and NaN into 0, so that printed forms never show "-0.000".
const atLeastZero = (value: number): number => (value > 0 ? value : 0);
const rgbAtLeastZero = (c: RGB): RGB => ({
  red: atLeastZero(c.red),
  green: atLeastZero(c.green),
  blue: atLeastZero(c.blue),
});

// C's fmod: the sign of the dividend.
const fmod = (a: number, b: number): number => a % b;

function rgbToHsv(c: RGB): Hsv {
  const v = Math.max(c.red, c.green, c.blue);
  const chroma = v - Math.min(c.red, c.green, c.blue);
  const hsv: Hsv = { h: 0, s: v === 0 ? 0 : chroma / v, v };
  if (chroma !== 0) {
    if (c.red === v) hsv.h = 60 * fmod((c.green - c.blue) / chroma, 6);
    if (c.green === v) hsv.h = 60 * ((c.blue - c.red) / chroma + 2);
    if (c.blue === v) hsv.h = 60 * ((c.red - c.green) / chroma + 4);
    if (hsv.h < 0) hsv.h += 360;
    if (hsv.h === 360) hsv.h = 0;
  }
  return hsv;
}

function hsvToRgb({ h: hue, s, v }: Hsv): RGB {
  const h = hue / 60;
  const c = s * v;
  const x = c * (1 - Math.abs(fmod(h, 2) - 1));
  let rgb: [number, number, number] = [0, 0, 0];
  if (0 <= h && h < 1) rgb = [c, x, 0];
  else if (1 <= h && h < 2) rgb = [x, c, 0];
  else if (2 <= h && h < 3) rgb = [0, c, x];
  else if (3 <= h && h < 4) rgb = [0, x, c];
  else if (4 <= h && h < 5) rgb = [x, 0, c];
  else if (5 <= h && h < 6) rgb = [c, 0, x];
  const m = v - c;
  return { red: rgb[0] + m, green: rgb[1] + m, blue: rgb[2] + m };
}

const toLinear = (c: number): number => (c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4));
const fromLinear = (l: number): number => (l <= 0.0031308 ? 12.92 * l : 1.055 * Math.pow(l, 1 / 2.4) - 0.055);

const rgbToXyzMatrix = [
  [0.4123907992659595, 0.35758433938387796, 0.1804807884018343],
  [0.21263900587151036, 0.7151686787677559, 0.07219231536073371],
  [0.01933081871559185, 0.11919477979462599, 0.9505321522496606],
];
const xyzToRgbMatrix = [
  [3.2409699419045213, -1.5373831775700935, -0.4986107602930033],
  [-0.9692436362808798, 1.8759675015077206, 0.04155505740717561],
  [0.05563007969699361, -0.20397695888897657, 1.0569715142428786],
];

// The chromaticity of the sRGB white, used where a colour has none (pure black).
const d65WhitePoint: XY = { x: 0.3127, y: 0.329 };

function rgbToXyz(c: RGB): Xyz {
  const l = [toLinear(c.red), toLinear(c.green), toLinear(c.blue)];
  const m = rgbToXyzMatrix;
  const row = (i: number) => m[i][0] * l[0] + m[i][1] * l[1] + m[i][2] * l[2];
  return { x: row(0), y: row(1), z: row(2) };
}

function xyzToRgb(c: Xyz): RGB {
  const m = xyzToRgbMatrix;
  const row = (i: number) => fromLinear(m[i][0] * c.x + m[i][1] * c.y + m[i][2] * c.z);
  return { red: row(0), green: row(1), blue: row(2) };
}

function xyYToXyz(x: number, y: number, luminance: number): Xyz {
  if (-1e-14 < y && y < 1e-14) return { x: 0, y: luminance, z: 0 };
  return { x: (luminance / y) * x, y: luminance, z: (luminance / y) * (1 - x - y) };
}

// Every xy to RGB path works at this luminance.
const xyLuminance = 0.5;

const luvWhite: Xyz = { x: 0.95047, y: 1, z: 1.08883 };
const luvEpsilon = (6 / 29) ** 3;
const luvKappa = (29 / 3) ** 3;

function uvPrime(c: Xyz, fallback: [number, number]): [number, number] {
  const denominator = c.x + 15 * c.y + 3 * c.z;
  if (denominator === 0) return fallback;
  return [(4 * c.x) / denominator, (9 * c.y) / denominator];
}
const whiteUvPrime = uvPrime(luvWhite, [0, 0]);

function xyzToLuv(c: Xyz): [number, number, number] {
  const relativeY = c.y / luvWhite.y;
  const l = relativeY <= luvEpsilon ? (luvKappa * relativeY) / 100 : (116 * Math.cbrt(relativeY) - 16) / 100;
  const [u, v] = uvPrime(c, whiteUvPrime);
  return [l, 13 * l * (u - whiteUvPrime[0]), 13 * l * (v - whiteUvPrime[1])];
}

function luvToXyz([l, u, v]: [number, number, number]): Xyz {
  if (l === 0) return { x: 0, y: 0, z: 0 };
  const lightness = l * 100;
  const cube = (lightness + 16) / 116;
  const y = luvWhite.y * (lightness > luvKappa * luvEpsilon ? cube * cube * cube : lightness / luvKappa);
  const uP = u / (13 * l) + whiteUvPrime[0];
  const vP = v / (13 * l) + whiteUvPrime[1];
  return { x: (y * 9 * uP) / (4 * vP), y, z: (y * (12 - 3 * uP - 20 * vP)) / (4 * vP) };
}

// Black-body colours for 1000 K to 12000 K in steps of 100; the jump at 10000 K is real data.
const kelvinTable: readonly number[] = [
  1, 0.22, 0, 1, 0.278, 0, 1, 0.325, 0, 1, 0.365, 0, 1, 0.396, 0, 1, 0.427, 0, 1, 0.451, 0, 1, 0.475, 0,
  1, 0.494, 0, 1, 0.514, 0, 1, 0.541, 0.071, 1, 0.557, 0.129, 1, 0.576, 0.173, 1, 0.596, 0.212,
  1, 0.616, 0.247, 1, 0.631, 0.282, 1, 0.647, 0.31, 1, 0.663, 0.341, 1, 0.678, 0.369, 1, 0.694, 0.396,
  1, 0.706, 0.42, 1, 0.722, 0.447, 1, 0.733, 0.471, 1, 0.745, 0.494, 1, 0.757, 0.518, 1, 0.769, 0.537,
  1, 0.78, 0.561, 1, 0.788, 0.58, 1, 0.8, 0.6, 1, 0.808, 0.624, 1, 0.82, 0.639, 1, 0.827, 0.659,
  1, 0.835, 0.678, 1, 0.843, 0.694, 1, 0.851, 0.714, 1, 0.859, 0.729, 1, 0.867, 0.745, 1, 0.875, 0.761,
  1, 0.882, 0.776, 1, 0.89, 0.792, 1, 0.894, 0.808, 1, 0.902, 0.824, 1, 0.91, 0.835, 1, 0.914, 0.851,
  1, 0.922, 0.863, 1, 0.925, 0.878, 1, 0.933, 0.89, 1, 0.937, 0.902, 1, 0.941, 0.914, 1, 0.949, 0.925,
  1, 0.953, 0.937, 1, 0.957, 0.949, 1, 0.961, 0.961, 1, 0.965, 0.969, 1, 0.973, 0.984, 1, 0.976, 0.992,
  0.996, 0.976, 1, 0.988, 0.969, 1, 0.976, 0.965, 1, 0.969, 0.961, 1, 0.961, 0.953, 1, 0.953, 0.949, 1,
  0.941, 0.945, 1, 0.937, 0.941, 1, 0.929, 0.937, 1, 0.922, 0.933, 1, 0.914, 0.929, 1, 0.906, 0.925, 1,
  0.902, 0.922, 1, 0.894, 0.918, 1, 0.89, 0.914, 1, 0.882, 0.91, 1, 0.878, 0.906, 1, 0.871, 0.902, 1,
  0.867, 0.902, 1, 0.863, 0.898, 1, 0.855, 0.898, 1, 0.851, 0.89, 1, 0.847, 0.89, 1, 0.843, 0.886, 1,
  0.839, 0.882, 1, 0.831, 0.882, 1, 0.827, 0.878, 1, 0.824, 0.875, 1, 0.82, 0.875, 1, 0.816, 0.871, 1,
  0.812, 0.867, 1, 0.812, 0.867, 1, 0.808, 0.863, 1, 0.804, 0.863, 1, 0.812, 0.855, 1, 0.812, 0.855, 1,
  0.808, 0.851, 1, 0.804, 0.851, 1, 0.8, 0.847, 1, 0.8, 0.847, 1, 0.796, 0.843, 1, 0.792, 0.843, 1,
  0.792, 0.839, 1, 0.788, 0.839, 1, 0.784, 0.835, 1, 0.784, 0.835, 1, 0.78, 0.831, 1, 0.776, 0.831, 1,
  0.776, 0.831, 1, 0.773, 0.827, 1, 0.773, 0.827, 1, 0.773, 0.824, 1, 0.769, 0.824, 1, 0.765, 0.824, 1,
  0.765, 0.82, 1,
];

const kelvinEntry = (kelvin: number): RGB => {
  const i = ((kelvin - 1000) / 100) * 3;
  return { red: kelvinTable[i], green: kelvinTable[i + 1], blue: kelvinTable[i + 2] };
};

export function KtoRGB(kelvin: number): RGB {
  const k = Math.min(12000, Math.max(1000, Math.trunc(kelvin)));
  if (k % 100 === 0) return kelvinEntry(k);
  const below = Math.floor(k / 100) * 100;
  const a = (k - below) / 100;
  const low = kelvinEntry(below);
  const high = kelvinEntry(below + 100);
  return {
    red: high.red * a + low.red * (1 - a),
    green: high.green * a + low.green * (1 - a),
    blue: high.blue * a + low.blue * (1 - a),
  };
}

export const rgbToHS = (c: RGB): HueSat => {
  const hsv = rgbToHsv(c);
  return { hue: hsv.h, sat: hsv.s };
};

export function rgbToXY(c: RGB): XY {
  const xyz = rgbToXyz(c);
  const sum = xyz.x + xyz.y + xyz.z;
  if (sum === 0) return d65WhitePoint;
  return { x: xyz.x / sum, y: xyz.y / sum };
}

export const hsToRGB = (hs: HueSat): RGB => rgbAtLeastZero(hsvToRgb({ h: hs.hue, s: hs.sat, v: 1 }));
export const hsToXY = (hs: HueSat): XY => rgbToXY(hsToRGB(hs));

export function xyToRGB(xy: XY): RGB {
  const hsv = rgbToHsv(xyzToRgb(xyYToXyz(xy.x, Math.max(xy.y, 0.0001), xyLuminance)));
  return rgbAtLeastZero(hsvToRgb({ h: fmod(hsv.h, 360), s: hsv.s, v: 1 }));
}

export function xyToHS(xy: XY): HueSat {
  const hsv = rgbToHsv(xyzToRgb(xyYToXyz(xy.x, xy.y, xyLuminance)));
  return { hue: fmod(hsv.h, 360), sat: hsv.s };
}

export const xyDistance = (a: XY, b: XY): number => Math.abs(a.x - b.x) + Math.abs(a.y - b.y);

// The server's rounding: halves away from zero.
const roundAway = (v: number): number => Math.sign(v) * Math.round(Math.abs(v));
export const roundRGB = (c: RGB): RGB => {
  const r = (v: number) => atLeastZero(roundAway(v * 1000) / 1000);
  return { red: r(c.red), green: r(c.green), blue: r(c.blue) };
};

export function kind(c: Color): string {
  if (c.rgb) return 'rgb';
  if (c.xy) return 'xy';
  if (c.hs) return c.k !== undefined ? 'hsk' : 'hs';
  if (c.k !== undefined) return 'k';
  return '';
}

export const isEmpty = (c: Color): boolean => kind(c) === '';

// The text form; like the server's printf formats, so the texts the UI sends read back unchanged.
export function colorString(c: Color): string {
  if (c.rgb) return `rgb:${c.rgb.red.toFixed(3)},${c.rgb.green.toFixed(3)},${c.rgb.blue.toFixed(3)}`;
  if (c.xy) return `xy:${c.xy.x.toFixed(4)},${c.xy.y.toFixed(4)}`;
  if (c.hs && c.k !== undefined) return `hsk:${c.hs.hue.toFixed(2)},${c.hs.sat.toFixed(3)},${c.k}`;
  if (c.hs) return `hs:${c.hs.hue.toFixed(2)},${c.hs.sat.toFixed(3)}`;
  if (c.k !== undefined) return `k:${c.k}`;
  return '';
}

export function toRGB(c: Color): RGB | undefined {
  let rgb: RGB;
  if (c.rgb) rgb = c.rgb;
  else if (c.hs) rgb = hsToRGB(c.hs);
  else if (c.xy) rgb = xyToRGB(c.xy);
  else if (c.k !== undefined) rgb = KtoRGB(c.k);
  else return undefined;
  return rgbAtLeastZero(rgb);
}

export function toHS(c: Color): HueSat | undefined {
  if (c.hs) return c.hs;
  if (c.rgb) return rgbToHS(c.rgb);
  if (c.xy) return xyToHS(c.xy);
  if (c.k !== undefined) return rgbToHS(KtoRGB(c.k));
  return undefined;
}

export function toXY(c: Color): XY | undefined {
  if (c.xy) return c.xy;
  if (c.hs) return hsToXY(c.hs);
  if (c.rgb) return rgbToXY(c.rgb);
  if (c.k !== undefined) return rgbToXY(KtoRGB(c.k));
  return undefined;
}

// Decimal numbers only: an optional sign, no spaces, nothing infinite, no hexadecimal or exponent
// quirks beyond what a C++ from_chars reads.
const decimalFloat = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const decimalInteger = /^[+-]?\d+$/;

function readFloat(text: string): number | undefined {
  if (text.startsWith('+-') || !decimalFloat.test(text)) return undefined;
  const value = Number(text);
  return Number.isFinite(value) ? value : undefined;
}

function readInteger(text: string): number | undefined {
  if (text.startsWith('+-') || !decimalInteger.test(text)) return undefined;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : undefined;
}

function parseHex(text: string): ParseResult {
  const digits = text.length === 7 ? 2 : text.length === 4 ? 1 : 0;
  if (digits === 0) return { error: ErrUnknownColorFormat };
  const components: number[] = [];
  for (let i = 0; i < 3; i++) {
    const part = text.substr(1 + i * digits, digits);
    if (!/^[0-9a-fA-F]+$/.test(part)) return { error: ErrBadColorInput };
    components.push(parseInt(part, 16) / (digits === 2 ? 255 : 15));
  }
  return { color: { rgb: { red: components[0], green: components[1], blue: components[2] } } };
}

function parseForm(text: string): ParseResult {
  const colon = text.indexOf(':');
  if (colon < 0) return { error: ErrBadColorInput };
  const form = text.slice(0, colon);
  const value = text.slice(colon + 1);
  const parts = value.split(',');
  switch (form) {
    case 'k':
    case 'kelvin': {
      // Not an integer: the empty colour, and no error.
      const k = readInteger(value);
      return { color: k === undefined ? {} : { k } };
    }
    case 'hs':
    case 'xy': {
      if (parts.length < 2) return { error: ErrUnknownColorFormat };
      const a = readFloat(parts[0]);
      const b = readFloat(parts[1]);
      if (a === undefined || b === undefined) return { error: ErrBadColorInput };
      return { color: form === 'hs' ? { hs: { hue: a, sat: b } } : { xy: { x: a, y: b } } };
    }
    case 'hsk': {
      if (parts.length < 3) return { error: ErrUnknownColorFormat };
      const hue = readFloat(parts[0]);
      const sat = readFloat(parts[1]);
      const k = readInteger(parts[2]);
      if (hue === undefined || sat === undefined || k === undefined) return { error: ErrBadColorInput };
      return { color: { hs: { hue, sat }, k } };
    }
    case 'rgb': {
      let rgb: RGB;
      if (value.startsWith('#')) {
        const hex = parseHex(value);
        if (hex.error !== undefined) return hex;
        rgb = hex.color.rgb!;
      } else {
        if (parts.length < 3) return { error: ErrUnknownColorFormat };
        const [r, g, b] = parts.slice(0, 3).map(readFloat);
        if (r === undefined || g === undefined || b === undefined) return { error: ErrBadColorInput };
        rgb = { red: r, green: g, blue: b };
      }
      return { color: { rgb: hsToRGB(rgbToHS(rgb)) } };
    }
    default:
      return { error: ErrUnknownColorFormat };
  }
}

export function parseColor(text: string): ParseResult {
  if (text === '') return { color: {} };
  const bar = text.indexOf('|');
  const parsed = parseForm(bar < 0 ? text : text.slice(0, bar));
  if (parsed.error !== undefined || bar < 0) return parsed;
  const target = text.slice(bar + 1);
  const c = parsed.color;
  if (target === 'rgb') return { color: { rgb: toRGB(c)! } };
  if (target === 'hs') return { color: { hs: toHS(c)! } };
  if (target === 'xy') return { color: { xy: toXY(c)! } };
  return { error: ErrUnknownColorFormat };
}

export function almostEquals(a: Color, b: Color): boolean {
  if (a.hs && b.hs) {
    if (Math.abs(a.hs.hue - b.hs.hue) > 0.01 || Math.abs(a.hs.sat - b.hs.sat) > 0.01) return false;
    return !(a.k !== undefined && b.k !== undefined && a.k !== b.k);
  }
  if (a.k !== undefined) return b.k === a.k;
  if (a.rgb && b.rgb) {
    return (
      Math.abs(a.rgb.red - b.rgb.red) <= 0.01 &&
      Math.abs(a.rgb.green - b.rgb.green) <= 0.01 &&
      Math.abs(a.rgb.blue - b.rgb.blue) <= 0.01
    );
  }
  const xa = toXY(a);
  const xb = toXY(b);
  return xa !== undefined && xb !== undefined && xyDistance(xa, xb) < 0.001;
}

function workingRGB(c: Color): RGB {
  if (c.k !== undefined) {
    const xy = toXY(c)!;
    return xyzToRgb(xyYToXyz(xy.x, xy.y, xyLuminance));
  }
  if (c.hs) return hsvToRgb({ h: c.hs.hue, s: c.hs.sat, v: 1 });
  if (c.rgb) return c.rgb;
  if (c.xy) return xyzToRgb(xyYToXyz(c.xy.x, c.xy.y, xyLuminance));
  return { red: 1, green: 1, blue: 1 };
}

// A colour between `a` and `b`, blended in CIE L*u*v*, in the form of `a`.
export function interpolateColor(a: Color, b: Color, factor: number): Color {
  if (almostEquals(a, b)) return a;
  if (a.k !== undefined && b.k !== undefined) {
    const k1 = a.k;
    const k2 = b.k;
    const k = k2 > k1 ? k1 + Math.trunc(factor * (k2 - k1)) : k1 - Math.trunc(factor * (k1 - k2));
    return { k: Number.isNaN(k) ? k1 : k };
  }
  if (factor < 0.000001) return a;
  if (factor > 0.999999) return b;
  const from = xyzToLuv(rgbToXyz(workingRGB(a)));
  const to = xyzToLuv(rgbToXyz(workingRGB(b)));
  const mixed: [number, number, number] = [0, 1, 2].map((i) => from[i] + factor * (to[i] - from[i])) as [
    number,
    number,
    number,
  ];
  const blend = rgbToHS(xyzToRgb(luvToXyz(mixed)));
  const k = kind(a);
  if (k === 'rgb') return { rgb: hsToRGB(blend) };
  if (k === 'xy') return { xy: hsToXY(blend) };
  return { hs: blend };
}

// CSS for a colour at full value.
export function cssColor(c: RGB): string {
  const byte = (v: number) => Math.max(0, Math.min(255, Math.round(v * 255)));
  return `rgb(${byte(c.red)} ${byte(c.green)} ${byte(c.blue)})`;
}

export function cssOfText(text: string | null | undefined): string | undefined {
  if (!text) return undefined;
  const parsed = parseColor(text);
  if (parsed.error !== undefined) return undefined;
  const rgb = toRGB(parsed.color);
  return rgb ? cssColor(rgb) : undefined;
}

export function hexOf(c: RGB): string {
  const byte = (v: number) =>
    Math.max(0, Math.min(255, Math.round(v * 255)))
      .toString(16)
      .padStart(2, '0');
  return `#${byte(c.red)}${byte(c.green)}${byte(c.blue)}`;
}

const hueNames: [number, keyof Messages['colour']['hues']][] = [
  [15, 'red'],
  [40, 'orange'],
  [65, 'yellow'],
  [85, 'lime'],
  [150, 'green'],
  [175, 'teal'],
  [200, 'cyan'],
  [240, 'blue'],
  [270, 'indigo'],
  [300, 'violet'],
  [330, 'magenta'],
  [345, 'pink'],
  [360, 'red'],
];

export function hueName(hue: number): string {
  const h = ((hue % 360) + 360) % 360;
  return m.colour.hues[hueNames.find(([limit]) => h < limit)![1]];
}

export function kelvinName(k: number): string {
  const words = m.colour.kelvins;
  if (k < 2400) return words.candle;
  if (k < 3200) return words.warm;
  if (k < 4500) return words.neutral;
  if (k < 6000) return words.daylight;
  return words.cool;
}

// The saturation a wheel can show: at most 1. Colours beyond what sRGB holds (a lamp's own
// saturated red in xy) convert to more; their words say so.
export const wheelSaturation = (sat: number): number => Math.min(1, Math.max(0, sat));
export const beyondWheel = (sat: number): boolean => sat > 1.005;

// A colour in words for people and screen readers: "green, 100 % saturation" or "2700 K, warm".
export function describeColor(text: string | null | undefined): string {
  if (!text) return m.colour.none;
  const parsed = parseColor(text);
  if (parsed.error !== undefined) return m.colour.unreadable(text);
  const c = parsed.color;
  if (kind(c) === 'k') return m.colour.kelvin(String(c.k), kelvinName(c.k!));
  const hs = toHS(c);
  if (!hs) return m.colour.none;
  if (hs.sat < 0.08) return m.colour.white;
  let words = m.colour.saturated(hueName(hs.hue), formatPercent(wheelSaturation(hs.sat)));
  if (beyondWheel(hs.sat)) words += `, ${m.colour.beyond}`;
  return kind(c) === 'hsk' ? m.colour.whites(words, String(c.k)) : words;
}
