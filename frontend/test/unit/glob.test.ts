import { test } from 'node:test';
import assert from 'node:assert/strict';
import { compilePattern, esc, patternError, patternOfIds } from '../../src/lib/glob.ts';

test('patterns match whole IDs and aliases with ":" as the separator', () => {
  const table: [string, string, boolean][] = [
    ['hue:*', 'hue:bridge', true],
    ['hue:*', 'hue:bridge:1', false],
    ['hue:**', 'hue:bridge:1', true],
    ['hue:?', 'hue:a', true],
    ['hue:?', 'hue::', false],
    ['hue:[ab]', 'hue:b', true],
    ['hue:[a-c]x', 'hue:cx', true],
    ['hue:[!a-c]', 'hue:d', true],
    ['hue:[!a-c]', 'hue:b', false],
    ['hue:[a-]', 'hue:-', true],
    ['{hue,nanoleaf}:x', 'nanoleaf:x', true],
    ['{hue:{a,b},c}', 'hue:b', true],
    ['quorbel:room:Kitchen', 'quorbel:room:kitchen', false],
    ['a\\*b', 'a*b', true],
    ['a\\*b', 'axb', false],
    ['x.y(z)+', 'x.y(z)+', true],
    ['***', 'a:b', true],
    ['ü?', 'üé', true],
  ];
  for (const [pattern, text, expected] of table) {
    const matcher = compilePattern(pattern);
    assert.ok(matcher, pattern);
    assert.equal(matcher(text), expected, `${pattern} against ${text}`);
  }
});

test('patterns that do not compile are reported', () => {
  for (const pattern of ['[', 'a[b', '{a,b', 'a\\', '[]', '[!]', '[z-a]', '{'.repeat(33) + '}'.repeat(33)]) {
    assert.equal(compilePattern(pattern), undefined, pattern);
    assert.ok(patternError(pattern), pattern);
  }
  assert.ok(compilePattern('{'.repeat(32) + 'a' + '}'.repeat(32)));
});

test('escaped IDs and aliases match exactly themselves', () => {
  for (const text of ['quorbel:room:Kids* {room} [2], ok!', 'hue:a\\b', 'tradfri:10.0.0.9:5684:65537']) {
    const matcher = compilePattern(esc(text))!;
    assert.ok(matcher(text), text);
    assert.equal(matcher(text + 'x'), false);
  }
  assert.equal(patternOfIds(['a:1']), 'a:1');
  assert.equal(patternOfIds(['a:1', '', 'b,2']), '{a:1,b\\,2}');
});
