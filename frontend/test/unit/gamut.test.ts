import { test } from 'node:test';
import assert from 'node:assert/strict';
import { xyDistance } from '../../src/lib/color.ts';
import { gamutConform, gamutContains, type Gamut } from '../../src/lib/gamut.ts';

// Gamut C of Hue lamps.
const gamutC: Gamut = { red: { x: 0.6915, y: 0.3083 }, green: { x: 0.17, y: 0.7 }, blue: { x: 0.1532, y: 0.0475 } };
const clockwise: Gamut = { red: gamutC.red, green: gamutC.blue, blue: gamutC.green };

test('the inside test counts edges and refuses what lies beyond the bounds', () => {
  const mid = { x: (gamutC.red.x + gamutC.green.x) / 2, y: (gamutC.red.y + gamutC.green.y) / 2 };
  // The outward normal of the red-green edge.
  const dx = gamutC.green.x - gamutC.red.x;
  const dy = gamutC.green.y - gamutC.red.y;
  const length = Math.hypot(dx, dy);
  const out = (d: number) => ({ x: mid.x + (dy / length) * d, y: mid.y - (dx / length) * d });
  const table: [string, Gamut | undefined, { x: number; y: number }, boolean][] = [
    ['absent gamut', undefined, { x: 5, y: 5 }, true],
    ['centre', gamutC, { x: 0.33, y: 0.33 }, true],
    ['a primary', gamutC, gamutC.red, true],
    ['an edge midpoint', gamutC, mid, true],
    ['just outside an edge', gamutC, out(0.00005), true],
    ['outside an edge', gamutC, out(0.001), false],
    ['beyond the bounds on an edge line', gamutC, { x: 0.6915 + 0.0002, y: 0.3083 - 0.0002 * (0.3917 / 0.5215) }, false],
    ['clockwise centre', clockwise, { x: 0.33, y: 0.33 }, false],
    ['clockwise edge', clockwise, mid, true],
  ];
  for (const [name, gamut, point, inside] of table) assert.equal(gamutContains(gamut, point), inside, name);
});

test('a colour beyond red conforms to a reachable point at least as close as every grid point', () => {
  const wanted = { x: 0.8, y: 0.3 };
  const shown = gamutConform(gamutC, wanted);
  assert.ok(gamutContains(gamutC, shown));
  for (let x = 0.6; x < 0.7; x += 0.001) {
    for (let y = 0.25; y < 0.35; y += 0.001) {
      if (gamutContains(gamutC, { x, y })) assert.ok(xyDistance(wanted, shown) <= xyDistance(wanted, { x, y }) + 1e-12);
    }
  }
  assert.deepEqual(gamutConform(undefined, wanted), wanted);
});
