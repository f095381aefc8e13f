// Match patterns over device IDs and aliases, with ":" as the only separator: `*` a run without
// ":", `**` any run, `?` one character but ":", `[abc]` `[a-z]` `[!…]` one of (or none of) a list,
// `{a,b}` one of the alternatives, `\x` x itself. A pattern matches a whole text, case-sensitively.
// The server's resolver has the last word; this matcher previews it and agrees with it.

export type Matcher = (text: string) => boolean;

const maxNesting = 32;

class PatternError extends Error {}

// Unicode-mode regular expressions allow escapes of syntax characters only, and of "-" in a class.
const regexLiteral = (character: string): string => character.replace(/[\\^$.*+?()[\]{}|/]/g, '\\$&');
const classLiteral = (character: string): string => character.replace(/[\\^$.*+?()[\]{}|/-]/g, '\\$&');

class Parser {
  private at = 0;
  private readonly chars: string[];

  constructor(pattern: string) {
    this.chars = Array.from(pattern);
  }

  parse(): string {
    return this.sequence(0);
  }

  private atEnd(): boolean {
    return this.at >= this.chars.length;
  }

  private literal(): string {
    if (this.chars[this.at] === '\\') {
      if (this.at + 1 >= this.chars.length) throw new PatternError('trailing "\\"');
      this.at++;
    }
    return this.chars[this.at++];
  }

  private sequence(depth: number): string {
    let out = '';
    while (!this.atEnd()) {
      const next = this.chars[this.at];
      if (depth > 0 && (next === ',' || next === '}')) break;
      if (next === '*') {
        const doubleStar = this.chars[this.at + 1] === '*';
        this.at += doubleStar ? 2 : 1;
        out += doubleStar ? '[\\s\\S]*' : '[^:]*';
        continue;
      }
      if (next === '?') {
        this.at++;
        out += '[^:]';
      } else if (next === '[') {
        out += this.list();
      } else if (next === '{') {
        out += this.alternatives(depth);
      } else {
        out += regexLiteral(this.literal());
      }
    }
    return out;
  }

  private list(): string {
    this.at++;
    let negated = false;
    if (this.chars[this.at] === '!') {
      negated = true;
      this.at++;
    }
    const ranges: string[] = [];
    for (;;) {
      if (this.atEnd()) throw new PatternError('unclosed "["');
      if (this.chars[this.at] === ']') break;
      const low = this.literal();
      let high = low;
      if (this.at + 1 < this.chars.length && this.chars[this.at] === '-' && this.chars[this.at + 1] !== ']') {
        this.at++;
        high = this.literal();
        if (high.codePointAt(0)! < low.codePointAt(0)!) throw new PatternError('reversed range');
      }
      ranges.push(low === high ? classLiteral(low) : `${classLiteral(low)}-${classLiteral(high)}`);
    }
    if (ranges.length === 0) throw new PatternError('empty list');
    this.at++;
    return `[${negated ? '^' : ''}${ranges.join('')}]`;
  }

  private alternatives(depth: number): string {
    this.at++;
    if (depth + 1 > maxNesting) throw new PatternError('alternatives nested too deeply');
    const options: string[] = [];
    for (;;) {
      options.push(this.sequence(depth + 1));
      if (this.atEnd()) throw new PatternError('unclosed "{"');
      if (this.chars[this.at++] === '}') return `(?:${options.join('|')})`;
    }
  }
}

// The matcher of a pattern, or undefined when the pattern does not compile (the server then
// matches nothing with it).
export function compilePattern(pattern: string): Matcher | undefined {
  let source: string;
  try {
    source = new Parser(pattern).parse();
  } catch (error) {
    if (error instanceof PatternError) return undefined;
    throw error;
  }
  const regex = new RegExp(`^(?:${source})$`, 'u');
  return (text) => regex.test(text);
}

export function patternError(pattern: string): string | undefined {
  try {
    new Parser(pattern).parse();
    return undefined;
  } catch (error) {
    if (error instanceof PatternError) return error.message;
    throw error;
  }
}

// An ID or alias as a pattern that matches exactly that text.
export const esc = (text: string): string => text.replace(/[\\*?[\]{},!]/g, '\\$&');

// One pattern for a list of IDs: the ID itself for one, a brace list for more.
export function patternOfIds(ids: readonly string[]): string {
  const escaped = ids.filter((id) => id !== '').map(esc);
  if (escaped.length === 1) return escaped[0];
  return `{${escaped.join(',')}}`;
}
