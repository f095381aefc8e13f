// Script lines as the server stores them, and what the editor warns about before saving.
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

export function problemsOf(lines: Line[] | null | undefined, path = 'Line'): Problems {
  const problems: Problems = { errors: [], warnings: [] };
  (lines ?? []).forEach((line, i) => {
    const where = `${path} ${i + 1}`;
    const add = (nested: Problems) => {
      problems.errors.push(...nested.errors);
      problems.warnings.push(...nested.warnings);
    };
    switch (lineKind(line)) {
      case 'if': {
        const c = line.if!.condition;
        if (!c || !c.key) problems.errors.push(`${where}: an “if” needs a condition with a variable name.`);
        else if (numericOps.has(c.op) && !/^[+-]?\d+$/.test(c.value ?? '')) {
          problems.warnings.push(`${where}: “${c.op}” compares whole numbers; “${c.value ?? ''}” reads as 0.`);
        }
        add(problemsOf(line.if!.then, `${where}, then, line`));
        add(problemsOf(line.if!.else, `${where}, else, line`));
        break;
      }
      case 'assign':
        if (!line.assign!.effect) problems.errors.push(`${where}: an assignment needs an effect.`);
        break;
      case 'select':
        if (line.select!.match === '*') {
          problems.warnings.push(`${where}: “select *” selects nothing (every ID and alias holds a “:”); use “**”.`);
        }
        add(problemsOf(line.select!.then, `${where}, selected, line`));
        break;
      case 'set':
        if (!line.set!.key) problems.errors.push(`${where}: a setting needs a variable name.`);
        break;
      default:
        problems.errors.push(`${where}: empty line.`);
    }
  });
  return problems;
}

// A scene is a script of assignments only, run on everything.
export const isScene = (lines: Line[]): boolean => lines.length > 0 && lines.every((l) => lineKind(l) === 'assign');
