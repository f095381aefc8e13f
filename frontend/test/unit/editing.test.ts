import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { checkHubAddress, type Driver } from '../../src/lib/hubs.ts';
import { normalizeLines, problemsOf } from '../../src/lib/lines.ts';
import type { Line } from '../../src/lib/model.ts';
import { Throttle } from '../../src/lib/throttle.ts';

test('hub addresses are checked before anything is sent', () => {
  const table: [Driver, string, boolean][] = [
    ['hue', '192.168.1.20', true],
    ['hue', '127.0.0.2:8443', true],
    ['hue', 'bridge.local', true],
    ['hue', '[fe80::1]:443', true],
    ['hue', 'a/b', false],
    ['hue', '300.1.1.1', false],
    ['hue', 'host:99999', false],
    ['hue', '', false],
    ['nanoleaf', '10.0.0.5', true],
    ['nanoleaf', '10.0.0.5:16021', false],
    ['tradfri', 'gw.local:5684', true],
    ['tradfri', 'bad host', false],
  ];
  for (const [driver, text, valid] of table) assert.equal('address' in checkHubAddress(driver, text), valid, `${driver} ${text}`);
});

test('lines are written in the server’s form and checked before saving', () => {
  const effect = { solid: { states: [], animationMs: 0, interleave: 0 } };
  const lines: Line[] = [
    { if: { condition: { scope: 'global', key: 'mode', op: 'eq', value: '', not: false }, then: [{ assign: { match: '*', effect } }], else: [] } },
    { select: { match: '*', then: [] } },
    { set: { scope: 'match', key: 'k', value: '' } },
  ];
  assert.deepEqual(normalizeLines(lines), [
    { if: { condition: { scope: 'global', key: 'mode', op: 'eq' }, then: [{ assign: { match: '*', effect } }] } },
    { select: { match: '*', then: null } },
    { set: { scope: 'match', key: 'k', value: '' } },
  ]);
  const problems = problemsOf([
    { if: { then: [] } },
    { assign: { match: '*', effect: null } },
    { select: { match: '*', then: [{ if: { condition: { scope: 'global', key: 't', op: 'gt', value: '21.5' } } }] } },
  ]);
  assert.equal(problems.errors.length, 2);
  assert.equal(problems.warnings.length, 2);
});

test('a drag sends at most once per interval and always its final value', () => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'] });
  try {
    const sent: number[] = [];
    const throttle = new Throttle<number>(250, (v) => sent.push(v));
    for (let v = 1; v <= 20; v++) {
      throttle.move(v);
      mock.timers.tick(40);
    }
    throttle.release(21);
    mock.timers.tick(1000);
    assert.equal(sent.at(-1), 21);
    assert.ok(sent.length <= 5, String(sent));
    assert.ok(sent.length >= 3, String(sent));
  } finally {
    mock.timers.reset();
  }
});
