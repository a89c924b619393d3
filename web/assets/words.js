// Word search's rules, without the page: Unicode simple case folding of bytes exactly as the
// static index folds them (src/search_index/case_fold.cpp), the trigram keys the index lists,
// whether a post holds every word, and the snippet of the first line holding one.
// Bytes are strings of one char a byte (U+0000..U+00FF), as bre.js takes them.
import { CASE_FOLD_PAIRS } from './case-fold.js';

const FOLDS = new Map(CASE_FOLD_PAIRS.split(' ').map((pair) => pair.split(':').map((hex) => parseInt(hex, 16))));

export function foldCodePoint(c) {
  return FOLDS.get(c) ?? c;
}

export function utf8Bytes(text) {
  let out = '';
  for (const byte of new TextEncoder().encode(text)) out += String.fromCharCode(byte);
  return out;
}

// A byte array as one char a byte, in slices so that no call takes too many arguments.
export function bytesText(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i += 8192) out += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192));
  return out;
}

const within = (byte, low, high) => byte >= low && byte <= high;

// The length of the well-formed UTF-8 sequence at `at`, 0 where none starts (Unicode's table of
// well-formed byte sequences).
export function sequenceLength(bytes, at) {
  const byte = (i) => (at + i < bytes.length ? bytes.charCodeAt(at + i) : 0);
  const lead = byte(0);
  if (at >= bytes.length) return 0;
  if (lead < 0x80) return 1;
  if (within(lead, 0xc2, 0xdf)) return within(byte(1), 0x80, 0xbf) ? 2 : 0;
  if (within(lead, 0xe0, 0xef)) {
    const low = lead === 0xe0 ? 0xa0 : 0x80;
    const high = lead === 0xed ? 0x9f : 0xbf;
    return within(byte(1), low, high) && within(byte(2), 0x80, 0xbf) ? 3 : 0;
  }
  if (within(lead, 0xf0, 0xf4)) {
    const low = lead === 0xf0 ? 0x90 : 0x80;
    const high = lead === 0xf4 ? 0x8f : 0xbf;
    return within(byte(1), low, high) && within(byte(2), 0x80, 0xbf) && within(byte(3), 0x80, 0xbf) ? 4 : 0;
  }
  return 0;
}

function decode(bytes, at, length) {
  const byte = (i) => bytes.charCodeAt(at + i);
  if (length === 2) return ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
  if (length === 3) return ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
  return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
}

function encode(c) {
  if (c < 0x80) return String.fromCharCode(c);
  if (c < 0x800) return String.fromCharCode(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
  if (c < 0x10000) return String.fromCharCode(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
  return String.fromCharCode(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
}

// Every well-formed character folded; any other byte kept as it is. ASCII, most of a post, is
// folded by the engine: a character of two or more bytes has no byte below 0x80, so a run of
// such bytes folds alone as it would within the whole.
export function foldBytes(bytes) {
  if (!/[\x80-\xff]/.test(bytes)) return bytes.toLowerCase();
  return bytes.replace(/[A-Z]+|[\x80-\xff]+/g, (run) => (run.charCodeAt(0) < 0x80 ? run.toLowerCase() : foldEach(run)));
}

// foldBytes of a run of bytes of 0x80 and above.
function foldEach(bytes) {
  let out = '';
  let plain = 0; // the start of a run of bytes that need no change
  for (let i = 0; i < bytes.length;) {
    const length = sequenceLength(bytes, i);
    if (length === 0) {
      i += 1;
      continue;
    }
    const c = decode(bytes, i, length);
    const folded = FOLDS.get(c);
    if (folded !== undefined) {
      out += bytes.slice(plain, i) + encode(folded);
      plain = i + length;
    }
    i += length;
  }
  return out + bytes.slice(plain);
}

// The runs of whole characters in `bytes`: a literal cut inside a character, or holding bytes
// that are no character, is looked up by the parts that are.
export function wholeCharacterRuns(bytes) {
  const runs = [];
  let start = 0;
  for (let i = 0; i < bytes.length;) {
    const length = sequenceLength(bytes, i);
    if (length === 0) {
      if (i > start) runs.push(bytes.slice(start, i));
      i += 1;
      start = i;
    } else {
      i += length;
    }
  }
  if (bytes.length > start) runs.push(bytes.slice(start));
  return runs;
}

// The index's key of the trigram at `at` of folded bytes: its three bytes, then the kind bit
// (0 the text, 1 the title and tags).
export function trigramKeys(folded, meta = false) {
  const keys = new Set();
  for (let i = 0; i + 3 <= folded.length; i += 1) {
    const a = folded.charCodeAt(i);
    const b = folded.charCodeAt(i + 1);
    const c = folded.charCodeAt(i + 2);
    if (a === 10 || b === 10 || c === 10) continue;
    keys.add(((a << 17) | (b << 9) | (c << 1) | (meta ? 1 : 0)) >>> 0);
  }
  return [...keys];
}

// The words of a query: split at white space, each once.
export function splitWords(query) {
  return [...new Set(query.split(/\s+/u).filter((word) => word !== ''))];
}

// Whether the folded bytes of a post hold every word (folded bytes too).
export function holdsEveryWord(foldedText, foldedWords) {
  return foldedWords.every((word) => foldedText.includes(word));
}

// Folding of displayed text, code point by code point, with where each folded char came from
// (null: each from where it stands, as in ASCII).
function foldedWithOrigins(text) {
  if (!/[^\x00-\x7f]/.test(text)) return { folded: text.toLowerCase(), origins: null };
  let folded = '';
  const origins = [];
  for (let i = 0; i < text.length;) {
    const c = text.codePointAt(i);
    const width = c > 0xffff ? 2 : 1;
    const part = String.fromCodePoint(foldCodePoint(c));
    for (let k = 0; k < part.length; k += 1) origins.push(i);
    folded += part;
    i += width;
  }
  origins.push(text.length);
  return { folded, origins };
}

const SNIPPET_LENGTH = 200;

// The first line of `text` (the post as text) holding a word, cut to about 200 characters
// around the first word found: parts of { text, mark }, the marked ones being the words.
export function snippet(text, words) {
  const wanted = words.map((word) => foldedWithOrigins(word).folded).filter((word) => word !== '');
  let start = 0;
  while (start <= text.length) {
    let end = text.indexOf('\n', start);
    if (end === -1) end = text.length;
    const line = text.slice(start, end);
    const { folded, origins } = foldedWithOrigins(line);
    const origin = (at) => (origins === null ? at : origins[at]);
    const ranges = [];
    for (const word of wanted) {
      for (let at = folded.indexOf(word); at !== -1; at = folded.indexOf(word, at + word.length)) {
        ranges.push([origin(at), origin(at + word.length)]);
      }
    }
    if (ranges.length > 0) return markedParts(line, ranges);
    start = end + 1;
  }
  return null;
}

function markedParts(line, ranges) {
  ranges.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
  const first = ranges[0][0];
  const from = Math.max(0, Math.min(first - 60, line.length - SNIPPET_LENGTH));
  const to = Math.min(line.length, from + SNIPPET_LENGTH);
  const parts = [];
  let at = from;
  if (from > 0) parts.push({ text: '…', mark: false });
  for (const [low, high] of ranges) {
    const begin = Math.max(low, at);
    const finish = Math.min(high, to);
    if (begin >= finish) continue;
    if (begin > at) parts.push({ text: line.slice(at, begin), mark: false });
    parts.push({ text: line.slice(begin, finish), mark: true });
    at = finish;
  }
  if (to > at) parts.push({ text: line.slice(at, to), mark: false });
  if (to < line.length) parts.push({ text: '…', mark: false });
  return parts;
}
