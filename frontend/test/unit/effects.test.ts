import { test } from 'node:test';
import assert from 'node:assert/strict';
import { effectState, interpolateState, jsonEqual } from '../../src/lib/effects.ts';
import type { Effect, State } from '../../src/lib/model.ts';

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
