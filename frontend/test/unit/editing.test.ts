import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { hubIdOf, hubKinds, type Driver } from '../../src/lib/drivers.ts';
import { normalizeLines, problemsOf } from '../../src/lib/lines.ts';
import type { Line } from '../../src/lib/model.ts';
import { Throttle } from '../../src/lib/throttle.ts';

// The table the server's drivers are tested against too.
test('hub addresses are refused where the server refuses them, and accepted under its IDs', () => {
  const table = JSON.parse(readFileSync(new URL('../../../../tests/fixtures/hub_addresses.json', import.meta.url), 'utf8')) as {
    cases: ({ address: string } & Record<Driver, string | null>)[];
  };
  assert.ok(table.cases.length > 0);
  for (const c of table.cases) {
    for (const kind of hubKinds) {
      const answer = hubIdOf(kind, c.address);
      assert.equal('id' in answer ? answer.id : null, c[kind.driver], `${kind.driver} “${c.address}”`);
    }
  }
  // What a person types arrives without the blanks around it.
  assert.deepEqual(hubIdOf(hubKinds[2], ' gw.local '), { id: 'tradfri:gw.local:5684' });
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
