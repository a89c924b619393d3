// The search keyword (a POSIX basic regular expression, GNU operators, C locale) read as glibc's
// regcomp reads it and written as a JavaScript RegExp over bytes: every byte of the text is one
// char (U+0000..U+00FF), so "." and brackets mean what they mean to `mdindex search`.
// No part of a translation matches a line feed and "^", "$" are written as look-arounds at line
// feeds, so one RegExp run over a whole post answers "does some line match" as regexec line by line.

// regerror's texts, by what stopped the reading.
const REASONS = {
  ecollate: 'Invalid collation character',
  ectype: 'Invalid character class name',
  eescape: 'Trailing backslash',
  esubreg: 'Invalid back reference',
  ebrack: 'Unmatched [, [^, [:, [., or [=',
  eparen: 'Unmatched ( or \\(',
  ebrace: 'Unmatched \\{',
  badbr: 'Invalid content of \\{\\}',
  erange: 'Invalid range end',
  badrpt: 'Invalid preceding regular expression',
  esize: 'Regular expression too big',
};

// Nesting deeper than this is refused, as the search command refuses it.
export const MAX_DEPTH = 1000;
// glibc refuses counts above RE_DUP_MAX.
const LARGEST_COUNT = 0x7fff;

const WORD = '[0-9A-Za-z_]';
const NOTHING = '[]';
const LINE_START = '(?<![^\\n])';
const LINE_END = '(?![^\\n\\u0100])';
const WORD_START = `(?<!${WORD})(?=${WORD})`;
const WORD_END = `(?<=${WORD})(?!${WORD})`;
const WORD_EDGE = `(?:${WORD_START}|${WORD_END})`;
const NOT_WORD_EDGE = `(?:(?<=${WORD})(?=${WORD})|(?<!${WORD})(?!${WORD}))`;

function isIn(code, from, to) {
  return code >= from && code <= to;
}

// The C locale's character classes, over bytes.
const CLASSES = {
  alpha: (c) => isIn(c, 65, 90) || isIn(c, 97, 122),
  upper: (c) => isIn(c, 65, 90),
  lower: (c) => isIn(c, 97, 122),
  digit: (c) => isIn(c, 48, 57),
  xdigit: (c) => isIn(c, 48, 57) || isIn(c, 65, 70) || isIn(c, 97, 102),
  space: (c) => c === 32 || isIn(c, 9, 13),
  blank: (c) => c === 32 || c === 9,
  print: (c) => isIn(c, 32, 126),
  graph: (c) => isIn(c, 33, 126),
  punct: (c) => isIn(c, 33, 47) || isIn(c, 58, 64) || isIn(c, 91, 96) || isIn(c, 123, 126),
  cntrl: (c) => c < 32 || c === 127,
  alnum: (c) => isIn(c, 48, 57) || isIn(c, 65, 90) || isIn(c, 97, 122),
};

function hex(code) {
  return `\\x${code.toString(16).padStart(2, '0')}`;
}

function literalChar(code) {
  const plain = isIn(code, 48, 57) || isIn(code, 65, 90) || isIn(code, 97, 122);
  return plain ? String.fromCharCode(code) : hex(code);
}

// A class of the bytes `test` accepts, never the line feed.
function classOf(test) {
  let out = '';
  let count = 0;
  let only = -1;
  for (let c = 0; c < 256;) {
    if (c === 10 || !test(c)) {
      c += 1;
      continue;
    }
    let last = c;
    while (last + 1 < 256 && last + 1 !== 10 && test(last + 1)) last += 1;
    out += last > c ? `${hex(c)}-${hex(last)}` : hex(c);
    count += last - c + 1;
    only = c;
    c = last + 1;
  }
  if (count === 0) return NOTHING;
  if (count === 1) return literalChar(only);
  return `[${out}]`;
}

const GNU_SETS = {
  w: classOf((c) => CLASSES.alnum(c) || c === 95),
  W: classOf((c) => !(CLASSES.alnum(c) || c === 95)),
  s: classOf(CLASSES.space),
  S: classOf((c) => !CLASSES.space(c)),
};
// "." takes any byte but NUL (and the line feed, which no line holds).
const ANY = classOf((c) => c !== 0);

class KeywordError extends Error {
  constructor(code) {
    super(REASONS[code]);
    this.code = code;
  }
}

// One element of a bracket expression at `at`: a byte, a collating symbol "[.x.]", an
// equivalence class "[=x=]" or a character class "[:name:]".
function readBracketElement(k, at) {
  const c = k[at];
  if (c === '[' && at + 1 < k.length && ':.='.includes(k[at + 1])) {
    const delimiter = k[at + 1];
    let name = '';
    let i = at + 2;
    for (;;) {
      if (name.length >= 32 || i + 1 >= k.length) throw new KeywordError('ebrack');
      if (k[i] === delimiter && k[i + 1] === ']') break;
      name += k[i];
      i += 1;
    }
    const end = i + 2;
    if (delimiter === ':') {
      if (!Object.hasOwn(CLASSES, name)) throw new KeywordError('ectype');
      return { kind: 'class', test: CLASSES[name], end };
    }
    if (name.length !== 1) throw new KeywordError('ecollate');
    return { kind: delimiter === '.' ? 'symbol' : 'equivalence', code: name.charCodeAt(0), end };
  }
  return { kind: 'byte', code: c.charCodeAt(0), end: at + 1 };
}

// The bracket expression at `at` ("["): the test of its bytes and where it ends. Backslashes
// are ordinary inside brackets in basic syntax.
function readBracket(k, at) {
  let i = at + 1;
  const negated = k[i] === '^';
  if (negated) i += 1;
  const tests = [];
  let first = true;
  for (;;) {
    if (i >= k.length) throw new KeywordError('ebrack');
    if (k[i] === ']' && !first) {
      i += 1;
      break;
    }
    // A "-" that starts no range stands only first or last.
    if (k[i] === '-' && !first && k[i + 1] !== ']') throw new KeywordError('erange');
    const start = readBracketElement(k, i);
    i = start.end;
    first = false;
    if (start.kind !== 'class' && k[i] === '-' && i + 1 < k.length && k[i + 1] !== ']') {
      const end = readBracketElement(k, i + 1);
      i = end.end;
      if (start.kind === 'equivalence' || end.kind === 'class' || end.kind === 'equivalence') {
        throw new KeywordError('erange');
      }
      if (start.code > end.code) throw new KeywordError('erange');
      const low = start.code;
      const high = end.code;
      tests.push((c) => c >= low && c <= high);
    } else if (start.kind === 'class') {
      tests.push(start.test);
    } else {
      const only = start.code;
      tests.push((c) => c === only);
    }
  }
  const inSet = (c) => tests.some((test) => test(c));
  return { test: negated ? (c) => !inSet(c) : inSet, end: i };
}

// One number of an interval as glibc's fetch_number reads it: tokens up to "\}" or a comma,
// each a digit or not. An escaped byte that is no operator is that byte there too, so "\0" is
// a digit and "\," the comma; "\1" is a back-reference and no digit.
// value -1: no token before the stop; -2: a token that is no digit. stop '' at the end.
function readIntervalNumber(k, state) {
  let value = -1;
  while (state.at < k.length) {
    const escaped = k[state.at] === '\\' && state.at + 1 < k.length;
    const c = k[state.at + (escaped ? 1 : 0)];
    state.at += escaped ? 2 : 1;
    if (c === ',' || (escaped && c === '}')) return { value, stop: c };
    const digit = escaped ? c === '0' : c >= '0' && c <= '9';
    if (!digit || value === -2) value = -2;
    else value = Math.min(LARGEST_COUNT + 1, (value < 0 ? 0 : value * 10) + (c.charCodeAt(0) - 48));
  }
  return { value: -2, stop: '' };
}

function newFrame(number, closedBefore) {
  return {
    number,
    finished: '', // the branches before the current one, each followed by "|"
    branch: '',
    literalOnly: true,
    text: '',
    closedBefore,
    closedInBranches: 0n,
  };
}

// JavaScript lets a back-reference to a group that took no part match the empty string, where
// regexec fails it. With back-references each line is matched with END appended, and every
// group records, as it closes, a capture of END's last char that a reference then asks for.
const END = '\u0100\u0101';
const closedMark = (number) => `(?=[^]*(?<m${number}>\u0101))`;
const wasClosed = (number) => `(?=[^]*\u0100\\k<m${number}>$)`;

class KeywordReader {
  constructor(k, marked) {
    this.k = k;
    this.marked = marked; // groups named and marked for back-references
    this.i = 0;
    this.frames = [newFrame(0, 0n)];
    this.groupsOpened = 0;
    this.closed = 0n; // bit N: group N is closed where a back-reference may see it
    this.caretAnchors = true; // a "^" here is an anchor
    this.fresh = true; // no atom precedes: "*", "\+", "\?" are bytes here
    this.alternationSeen = false;
    this.depth = 0;
    this.run = '';
    this.literal = '';
    this.wholeLiteral = true;
    this.requiredRuns = [];
    this.groupBytes = new Map(); // groups matched once, by exactly these bytes
    this.backReferences = false;
  }

  read() {
    while (this.i < this.k.length) this.readExpression();
    if (this.frames.length !== 1) throw new KeywordError('eparen');
    this.endRun();
    const top = this.frames[0];
    if (this.alternationSeen) {
      this.wholeLiteral = false;
      this.requiredRuns = [];
    }
    return {
      source: top.finished + top.branch,
      wholeLiteral: this.wholeLiteral,
      literal: this.literal,
      requiredRuns: this.requiredRuns,
      backReferences: this.backReferences,
    };
  }

  readExpression() {
    const { k } = this;
    const c = k[this.i];
    switch (c) {
      case '\\':
        this.readEscape();
        return;
      case '^':
        if (this.caretAnchors) {
          this.i += 1;
          this.afterAnchor(LINE_START);
          return;
        }
        break;
      case '$':
        if (this.i + 1 === k.length || k.startsWith('\\)', this.i + 1) || k.startsWith('\\|', this.i + 1)) {
          this.i += 1;
          this.afterAnchor(LINE_END);
          return;
        }
        break;
      case '.':
        this.i += 1;
        this.afterAtom({ re: ANY, bytes: null });
        return;
      case '[': {
        const bracket = readBracket(k, this.i);
        this.i = bracket.end;
        this.afterAtom({ re: classOf(bracket.test), bytes: null });
        return;
      }
      case '*':
        // Only where no atom precedes; after one it was read as its repetition.
        if (!this.fresh) throw new KeywordError('badrpt');
        break;
      default:
        break;
    }
    this.i += 1;
    this.afterAtom(this.bytePiece(c));
  }

  readEscape() {
    if (this.i + 1 >= this.k.length) throw new KeywordError('eescape');
    const op = this.k[this.i + 1];
    this.i += 2;
    switch (op) {
      case '(': this.openGroup(); return;
      case ')': this.closeGroup(); return;
      case '|': this.alternate(); return;
      case '{': throw new KeywordError('badrpt');
      case '+':
      case '?':
        if (!this.fresh) throw new KeywordError('badrpt');
        this.afterAtom(this.bytePiece(op));
        return;
      case '<': this.afterAnchor(WORD_START); return;
      case '>': this.afterAnchor(WORD_END); return;
      case 'b': this.afterAnchor(WORD_EDGE); return;
      case 'B': this.afterAnchor(NOT_WORD_EDGE); return;
      case '`': this.afterAnchor(LINE_START); return; // each line is a string of its own
      case "'": this.afterAnchor(LINE_END); return;
      case 'w':
      case 'W':
      case 's':
      case 'S':
        this.afterAtom({ re: GNU_SETS[op], bytes: null });
        return;
      default:
        break;
    }
    if (op >= '1' && op <= '9') {
      this.afterAtom(this.backReference(op.charCodeAt(0) - 48));
      return;
    }
    // "\." "\*" "\[" "\\" "\}" and every other escaped byte stand for themselves.
    this.afterAtom(this.bytePiece(op));
  }

  // A zero-width assertion: no repetition applies to it, so "*" after it is a byte.
  afterAnchor(re) {
    this.append({ re, bytes: null });
    this.caretAnchors = false;
    this.fresh = true;
  }

  afterAtom(atom) {
    this.caretAnchors = false;
    this.fresh = false;
    this.readRepetitions(atom);
    this.append(atom);
  }

  openGroup() {
    this.groupsOpened += 1;
    this.frames.push(newFrame(this.groupsOpened, this.closed));
    this.depth = Math.max(this.depth, this.frames.length - 1);
    this.caretAnchors = true;
    this.fresh = true;
    if (this.depth > MAX_DEPTH) throw new KeywordError('depth');
  }

  closeGroup() {
    if (this.frames.length === 1) throw new KeywordError('eparen');
    const group = this.frames.pop();
    this.closed |= group.closedInBranches;
    const number = group.number;
    const inner = `${group.finished}${group.branch}`;
    const re = this.marked && number < 10 ? `(?<g${number}>(?:${inner})${closedMark(number)})` : `(?:${inner})`;
    const whole = { re, bytes: group.literalOnly ? group.text : null };
    this.caretAnchors = false;
    this.fresh = false;
    if (number < 10) this.closed |= 1n << BigInt(number);
    const atTop = this.frames.length === 1;
    this.readRepetitions(whole);
    if (number < 10 && atTop && !whole.repeated && whole.bytes !== null) this.groupBytes.set(number, whole.bytes);
    this.append(whole);
  }

  alternate() {
    const current = this.frames[this.frames.length - 1];
    current.finished += `${current.branch}|`;
    current.branch = '';
    current.closedInBranches |= this.closed;
    this.closed = current.closedBefore;
    if (this.frames.length === 1) {
      this.alternationSeen = true;
      this.endRun();
    } else {
      current.literalOnly = false;
    }
    this.caretAnchors = true;
    this.fresh = true;
  }

  backReference(number) {
    if ((this.closed & (1n << BigInt(number))) === 0n) throw new KeywordError('esubreg');
    this.backReferences = true;
    const known = this.alternationSeen ? undefined : this.groupBytes.get(number);
    return { re: this.marked ? `(?:${wasClosed(number)}\\k<g${number}>)` : '', bytes: known ?? null };
  }

  // The repetitions after an atom, as many as follow: "*", "\+", "\?", "\{m,n\}".
  readRepetitions(atom) {
    const { k } = this;
    let repeated = false;
    for (;;) {
      const star = this.i < k.length && k[this.i] === '*';
      const escaped = this.i + 1 < k.length && k[this.i] === '\\';
      const op = escaped ? k[this.i + 1] : '';
      if (!star && op !== '+' && op !== '?' && op !== '{') return;
      // Basic syntax takes no "*" or "\{" right after another repetition.
      if (repeated && (star || op === '{')) throw new KeywordError('badrpt');
      repeated = true;
      let low;
      let high;
      if (op === '{') {
        [low, high] = this.readInterval();
      } else {
        [low, high] = { '*': [0, -1], '+': [1, -1], '?': [0, 1] }[star ? '*' : op];
        this.i += star ? 1 : 2;
      }
      atom.re = this.repeat(atom, low, high);
      atom.bytes = null;
      atom.repeated = true;
    }
  }

  // "\{m\}", "\{m,\}", "\{,n\}" or "\{m,n\}" at i: its JavaScript quantifier.
  readInterval() {
    const state = { at: this.i + 2 };
    const first = readIntervalNumber(this.k, state);
    let low = first.value;
    let high = low;
    let { stop } = first;
    if (low === -1) {
      if (stop !== ',') throw new KeywordError('badbr'); // "\{\}"
      low = 0;
    }
    if (low !== -2 && stop === ',') {
      const second = readIntervalNumber(this.k, state);
      high = second.value;
      stop = second.stop;
    }
    if (low === -2 || high === -2) throw new KeywordError(stop === '' ? 'ebrace' : 'badbr');
    if ((high !== -1 && low > high) || stop !== '}') throw new KeywordError('badbr');
    if (Math.max(low, high) > LARGEST_COUNT) throw new KeywordError('esize');
    this.i = state.at;
    return [low, high];
  }

  // `atom` repeated from `low` to `high` times (high -1: no upper bound).
  repeat(atom, low, high) {
    const re = atom.repeated ? `(?:${atom.re})` : atom.re;
    return `${re}${high < 0 ? `{${low},}` : `{${low},${high}}`}`;
  }

  bytePiece(c) {
    // A line never holds a line feed.
    if (c === '\n') return { re: NOTHING, bytes: null };
    return { re: literalChar(c.charCodeAt(0)), bytes: c };
  }

  append(part) {
    const current = this.frames[this.frames.length - 1];
    current.branch += part.re;
    if (this.frames.length > 1) {
      if (part.bytes !== null) current.text += part.bytes;
      else current.literalOnly = false;
      return;
    }
    if (part.bytes !== null) {
      this.run += part.bytes;
      this.literal += part.bytes;
    } else {
      this.endRun();
      this.wholeLiteral = false;
    }
  }

  endRun() {
    if (this.run !== '') this.requiredRuns.push(this.run);
    this.run = '';
  }
}

// The keyword's bytes as the CLI gets them: UTF-8, one char a byte.
export function keywordBytes(keyword) {
  let out = '';
  for (const byte of new TextEncoder().encode(keyword)) out += String.fromCharCode(byte);
  return out;
}

// Compiles a keyword given as bytes (one char a byte). The result's `state` is 'valid',
// 'invalid' or 'too complex' (with `reason`); `requiredRuns` are byte strings every matching
// line holds (none known when empty).
export function compileKeyword(bytes) {
  let reading;
  try {
    reading = new KeywordReader(bytes, false).read();
    if (reading.backReferences) reading = new KeywordReader(bytes, true).read();
  } catch (error) {
    if (!(error instanceof KeywordError)) throw error;
    if (error.code === 'depth') {
      return { state: 'too complex', reason: `groups nested deeper than ${MAX_DEPTH}`, requiredRuns: [] };
    }
    return { state: 'invalid', reason: error.message, requiredRuns: [] };
  }
  const matcher = {
    state: 'valid', reason: '', requiredRuns: reading.requiredRuns, regex: null, literal: null,
    perLine: reading.backReferences,
  };
  if (reading.wholeLiteral) {
    matcher.literal = reading.literal;
    return matcher;
  }
  try {
    matcher.regex = new RegExp(reading.source);
  } catch (error) {
    return { state: 'too complex', reason: error.message, requiredRuns: [] };
  }
  return matcher;
}

// True when some line of `text` (bytes, one char a byte) matches. Lines end at line feeds; a
// last line without one counts, the empty rest after a final one does not.
export function hasMatchingLine(matcher, text) {
  if (matcher.state !== 'valid' || text.length === 0) return false;
  if (matcher.literal !== null) return text.includes(matcher.literal);
  const lines = text.endsWith('\n') ? text.slice(0, -1) : text;
  if (!matcher.perLine) return matcher.regex.test(lines);
  let start = 0;
  for (;;) {
    const end = lines.indexOf('\n', start);
    if (matcher.regex.test(lines.slice(start, end === -1 ? lines.length : end) + END)) return true;
    if (end === -1) return false;
    start = end + 1;
  }
}
