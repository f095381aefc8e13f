// Script lines as the server stores them, and what the editor warns about before saving.
import { m } from './messages.ts';
import type { Condition, Line } from './model.ts';

export type LineKind = 'if' | 'assign' | 'set' | 'select';

export const lineKind = (line: Line): LineKind | undefined =>
  line.if ? 'if' : line.assign ? 'assign' : line.set ? 'set' : line.select ? 'select' : undefined;

function normalizeCondition(c: Condition): Condition {
  const out: Condition = { scope: c.scope, key: c.key, op: c.op };
  if (c.value) out.value = c.value;
  if (c.not) out.not = true;
  return out;
}

// The line in the server's written form: keys that it leaves out when empty are left out, so a
// saved script compares equal to what the snapshot shows.
export function normalizeLine(line: Line): Line {
  if (line.if) {
    const out: NonNullable<Line['if']> = {};
    if (line.if.condition) out.condition = normalizeCondition(line.if.condition);
    if (line.if.then?.length) out.then = normalizeLines(line.if.then);
    if (line.if.else?.length) out.else = normalizeLines(line.if.else);
    return { if: out };
  }
  if (line.assign) {
    const out: NonNullable<Line['assign']> = { effect: line.assign.effect };
    if (line.assign.match) out.match = line.assign.match;
    return { assign: out };
  }
  if (line.set) return { set: { scope: line.set.scope, key: line.set.key, value: line.set.value } };
  if (line.select) {
    return { select: { match: line.select.match, then: line.select.then?.length ? normalizeLines(line.select.then) : null } };
  }
  return {};
}

export const normalizeLines = (lines: Line[]): Line[] => lines.map(normalizeLine);

export interface Problems {
  // Lines that cannot run: the script is not saved with them.
  errors: string[];
  warnings: string[];
}

const numericOps = new Set(['gt', 'lt', 'gte', 'lte']);

// `where` names line n (from 1) in the texts: "Line 2", "Line 1, then, line 3".
export function problemsOf(lines: Line[] | null | undefined, where: (n: number) => string = m.lines.problems.line): Problems {
  const problems: Problems = { errors: [], warnings: [] };
  const words = m.lines.problems;
  (lines ?? []).forEach((line, i) => {
    const here = where(i + 1);
    const add = (nested: Problems) => {
      problems.errors.push(...nested.errors);
      problems.warnings.push(...nested.warnings);
    };
    const inside = (part: 'then' | 'else' | 'selected') => (n: number) => words.nested(here, part, n);
    switch (lineKind(line)) {
      case 'if': {
        const c = line.if!.condition;
        if (!c || !c.key) problems.errors.push(words.needsCondition(here));
        else if (numericOps.has(c.op) && !/^[+-]?\d+$/.test(c.value ?? '')) {
          problems.warnings.push(words.wholeNumbers(here, c.op, c.value ?? ''));
        }
        add(problemsOf(line.if!.then, inside('then')));
        add(problemsOf(line.if!.else, inside('else')));
        break;
      }
      case 'assign':
        if (!line.assign!.effect) problems.errors.push(words.needsEffect(here));
        break;
      case 'select':
        if (line.select!.match === '*') problems.warnings.push(words.selectStar(here));
        add(problemsOf(line.select!.then, inside('selected')));
        break;
      case 'set':
        if (!line.set!.key) problems.errors.push(words.needsName(here));
        break;
      default:
        problems.errors.push(words.empty(here));
    }
  });
  return problems;
}

// A scene is a script of assignments only, run on everything.
export const isScene = (lines: Line[]): boolean => lines.length > 0 && lines.every((l) => lineKind(l) === 'assign');
