import { test } from 'node:test';
import assert from 'node:assert/strict';
import { daylightAt, effectState, interpolateState, jsonEqual } from '../../src/lib/effects.ts';
import type { Effect, State, SunSettings } from '../../src/lib/model.ts';
import { parameterProblem, readSunTime, sunTimeText, triggerKind } from '../../src/lib/triggers.ts';

const st = (color: string): State => ({ power: true, temperature: null, intensity: 1, color });
const [A, B, C] = [st('k:2000'), st('k:3000'), st('k:4000')];
const colours = (effect: Effect, length: number, round: number, value?: number) =>
  Array.from({ length }, (_, i) => effectState(effect, i, length, round, value).color);

test('solid effects cycle their states, blended when interleaved', () => {
  const solid = (states: State[], interleave: number): Effect => ({ solid: { states, animationMs: 100, interleave } });
  assert.deepEqual([0, 1, 2, 3].map((r) => effectState(solid([A, B, C], 0), 0, 1, r).color), ['k:2000', 'k:3000', 'k:4000', 'k:2000']);
  assert.deepEqual([0, 1, 2, 3, 4, 5].map((r) => effectState(solid([A, B], 2), 0, 1, r).color), [
    'k:2000', 'k:2333', 'k:2666', 'k:3000', 'k:2667', 'k:2334',
  ]);
  assert.deepEqual(effectState(solid([], 0), 0, 1, 3), { power: null, temperature: null, intensity: null, color: null });
});

test('gradients spread their stops over the devices and move with the rounds', () => {
  const gradient = (reverse: boolean): Effect => ({ gradient: { states: [A, B], animationMs: 100, reverse, interpolate: true } });
  assert.deepEqual(colours(gradient(false), 3, 0), ['k:2000', 'k:2500', 'k:3000']);
  assert.deepEqual(colours(gradient(false), 3, 1), ['k:3000', 'k:2000', 'k:2500']);
  assert.deepEqual(colours(gradient(false), 3, 3), colours(gradient(false), 3, 0));
  assert.deepEqual(colours(gradient(true), 3, 1), ['k:2500', 'k:3000', 'k:2000']);
  assert.deepEqual(colours(gradient(false), 1, 0), ['k:3000']);
});

test('patterns repeat along the devices and ranges follow their variable', () => {
  const pattern: Effect = { pattern: { states: [A, B, C], animationMs: 100 } };
  assert.deepEqual(colours(pattern, 4, 0), ['k:2000', 'k:3000', 'k:4000', 'k:2000']);
  assert.deepEqual(colours(pattern, 4, 1), ['k:3000', 'k:4000', 'k:2000', 'k:3000']);
  const vrange: Effect = { vrange: { states: [A, B], variable: 'temperature.avg', min: 20, max: 25, interpolate: true } };
  assert.deepEqual([19, 22.5, 26, Number.NaN].map((v) => effectState(vrange, 0, 1, 0, v).color), ['k:2000', 'k:2500', 'k:3000', 'k:3000']);
  const flat: Effect = { vrange: { states: [A, B], variable: 'x', min: 20, max: 20, interpolate: false } };
  assert.deepEqual([20, 20.1].map((v) => effectState(flat, 0, 1, 0, v).color), ['k:2000', 'k:3000']);
});

test('power switches late when turning off and early when turning on', () => {
  const on: State = { power: true, temperature: null, intensity: 0.2, color: null };
  const off: State = { power: false, temperature: null, intensity: null, color: null };
  assert.equal(interpolateState(on, off, 0.94).power, true);
  assert.equal(interpolateState(on, off, 0.95).power, false);
  assert.equal(interpolateState(off, on, 0.05).power, false);
  assert.equal(interpolateState(off, on, 0.051).power, true);
  assert.equal(interpolateState(on, off, 0.5).intensity, 0.2);
});

test('JSON equality ignores key order only', () => {
  assert.ok(jsonEqual({ a: [1, { b: null }], c: 'x' }, { c: 'x', a: [1, { b: null }] }));
  assert.equal(jsonEqual({ a: null }, {}), false);
  assert.equal(jsonEqual([1, 2], [2, 1]), false);
});

// The same table as the server's adaptive white (tests/effects/effects_test.cpp).
test('the adaptive white runs from the warm, dim end at night to the cool, bright one at noon', () => {
  const adaptive: Effect = { adaptive: { minKelvin: 2200, maxKelvin: 5500, minIntensity: 0.4, maxIntensity: 1, sleep: false } };
  const white = (value: number) => {
    const s = effectState(adaptive, 3, 5, 0, value);
    return [s.color, Math.round((s.intensity ?? 0) * 10000) / 10000, s.power];
  };
  assert.deepEqual(
    [0, 1, 0.5, -0.2, 1.5, Number.NaN, 0.001].map(white),
    [['k:2200', 0.4, true], ['k:5500', 1, true], ['k:3850', 0.7, true], ['k:2200', 0.4, true], ['k:5500', 1, true], ['k:2200', 0.4, true], ['k:2203', 0.4006, true]],
  );
  const asleep: Effect = { adaptive: { ...adaptive.adaptive, sleep: true } };
  assert.equal(effectState(asleep, 0, 1, 0, 1).color, 'k:2200');
  const wild: Effect = { adaptive: { minKelvin: -50, maxKelvin: 100000, minIntensity: -1, maxIntensity: 3, sleep: false } };
  assert.deepEqual([0, 1].map((v) => [effectState(wild, 0, 1, 0, v).color, effectState(wild, 0, 1, 0, v).intensity]), [['k:1000', 0], ['k:10000', 1]]);
});

test('the daylight share is read between the samples of the server’s day', () => {
  const sun: SunSettings = {
    latitude: 52.52, longitude: 13.405, elevation: 0, missing: [], date: '2024-06-21', dayStart: '2024-06-20T22:00:00Z',
    dawn: null, sunrise: null, noon: null, sunset: null, dusk: null, daylight: [0, 0.5, 1], daylightStepMinutes: 15,
  };
  const at = (iso: string) => daylightAt(sun, Date.parse(iso));
  assert.equal(at('2024-06-20T22:00:00Z'), 0);
  assert.equal(at('2024-06-20T22:22:30Z'), 0.75);
  assert.equal(at('2024-06-20T22:40:00Z'), 1);
  assert.ok(Number.isNaN(at('2024-06-20T21:59:00Z')));
  assert.ok(Number.isNaN(daylightAt(undefined, Date.now())));
});


test('a sun trigger’s time reads and writes as the server reads it', () => {
  const sun = triggerKind('Sun');
  const cases: [string, boolean][] = [
    ['sunset', true], ['sunset-20', true], ['sunrise+15', true], ['dusk-720', true],
    ['dusk-721', false], ['Sunset', false], ['noon', false], ['sunset+', false], ['', false],
  ];
  for (const [text, valid] of cases) {
    assert.equal(parameterProblem(sun, text), valid ? undefined : 'sun', text);
    if (valid) assert.equal(sunTimeText(readSunTime(text).event, readSunTime(text).offset), text);
  }
  assert.deepEqual(readSunTime('sunset-20'), { event: 'sunset', offset: -20, valid: true });
});
