import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  almostEquals,
  colorString,
  interpolateColor,
  KtoRGB,
  parseColor,
  toRGB,
  describeColor,
  type Color,
} from '../../src/lib/color.ts';

const close = (actual: number, expected: number, limit = 0.0005) =>
  assert.ok(Math.abs(actual - expected) <= limit, `${actual} is not within ${limit} of ${expected}`);

test('colour texts read and print back as the server prints them', () => {
  const table: [string, string][] = [
    ['hs:120,1', 'hs:120.00,1.000'],
    ['k:2700', 'k:2700'],
    ['kelvin:2700', 'k:2700'],
    ['hsk:10,0.5,3000', 'hsk:10.00,0.500,3000'],
    ['xy:0.3,0.3', 'xy:0.3000,0.3000'],
    ['rgb:0,0,0', 'rgb:1.000,1.000,1.000'],
    ['rgb:0.5,0.25,0', 'rgb:1.000,0.500,0.000'],
    ['rgb:#f80', 'rgb:1.000,0.533,0.000'],
    ['k:warm', ''],
    ['', ''],
  ];
  for (const [text, printed] of table) {
    const parsed = parseColor(text);
    assert.equal(parsed.error, undefined, text);
    assert.equal(colorString(parsed.color!), printed, text);
  }
});

test('colour texts that do not read give the server’s errors', () => {
  const table: [string, string][] = [
    ['rgb:#ff80', 'bad color format'],
    ['hs:120', 'bad color format'],
    ['hs:abc,1', 'bad color input'],
    ['hs: 120,1', 'bad color input'],
    ['foo:1', 'bad color format'],
    ['hs120', 'bad color input'],
    ['hs:0,1|hsk', 'bad color format'],
    ['rgb:#gg0000', 'bad color input'],
  ];
  for (const [text, error] of table) assert.equal(parseColor(text).error, error, text);
});

test('a conversion after "|" keeps only the target form', () => {
  const parsed = parseColor('xy:0.3,0.3|rgb').color!;
  assert.deepEqual(Object.keys(parsed), ['rgb']);
  const rgb = parseColor('rgb:#ff8000').color!.rgb!;
  close(rgb.red, 1);
  close(rgb.green, 0.502, 0.001);
  close(rgb.blue, 0);
});

test('Kelvin colours come from the table, clamped and interpolated', () => {
  assert.deepEqual(KtoRGB(500), KtoRGB(1000));
  assert.deepEqual(KtoRGB(20000), KtoRGB(12000));
  const mean = KtoRGB(2750);
  const [a, b] = [KtoRGB(2700), KtoRGB(2800)];
  close(mean.green, (a.green + b.green) / 2, 1e-12);
  close(mean.blue, (a.blue + b.blue) / 2, 1e-12);
  assert.deepEqual(toRGB({ k: 2700 }), { red: 1, green: 0.663, blue: 0.341 });
});

test('blending keeps the first colour’s form and steps whites in whole Kelvin', () => {
  const hs = (hue: number, sat: number): Color => ({ hs: { hue, sat } });
  assert.deepEqual(interpolateColor({ k: 2000 }, { k: 3000 }, 0.5), { k: 2500 });
  assert.deepEqual(interpolateColor({ k: 2000 }, { k: 3000 }, 0.3333), { k: 2333 });
  assert.deepEqual(interpolateColor(hs(10, 0.5), hs(10.005, 0.5), 0.5), hs(10, 0.5));
  assert.ok(interpolateColor({ xy: { x: 0.6, y: 0.3 } }, hs(200, 1), 0.5).xy);
  assert.ok(interpolateColor({ hs: { hue: 10, sat: 1 }, k: 3000 }, { xy: { x: 0.2, y: 0.2 } }, 0.5).hs);
  assert.deepEqual(interpolateColor(hs(0, 1), hs(240, 1), 1), hs(240, 1));
  assert.ok(almostEquals({ rgb: { red: 1, green: 0.5, blue: 0 } }, { rgb: { red: 0.995, green: 0.505, blue: 0 } }));
});

test('colours are described in words', () => {
  assert.equal(describeColor('k:2700'), '2700 K, warm');
  assert.equal(describeColor('hs:120,1'), 'green, 100 % saturation');
  assert.equal(describeColor('hs:10,0.02'), 'white');
  assert.equal(describeColor(null), 'no colour');
});
