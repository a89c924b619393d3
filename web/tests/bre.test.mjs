// The front end's matcher (web/assets/bre.js) against the search command's: the shared case
// table through `mdindex search` itself and through tests/bre_oracle (the same matcher as a
// program), and random keywords over random texts; and case folding as the static index folds.
// No browser needed.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { test } from 'node:test';
import { compileKeyword, hasMatchingLine } from '../assets/bre.js';
import { CASE_FOLD_PAIRS } from '../assets/case-fold.js';
import { foldBytes } from '../assets/words.js';
import { REPO } from './support/harness.mjs';

const BUILD = process.env.MDINDEX_BUILD ? resolve(REPO, process.env.MDINDEX_BUILD) : join(REPO, 'build');
const MDINDEX = process.env.MDINDEX ?? join(BUILD, 'mdindex');
const ORACLE = join(BUILD, 'tests', 'bre_oracle');
const NEEDS_ORACLE = existsSync(ORACLE) ? false : `needs ${ORACLE} (a build with MDINDEX_TESTS=ON)`;

// Bytes as one char each, as the matcher takes them.
const latin1 = (bytes) => Buffer.from(bytes, 'latin1');

function unquote(line) {
  const body = line.slice(line.indexOf('"') + 1, line.lastIndexOf('"'));
  return body.replace(/\\(x[0-9a-fA-F]{2}|.)/g, (_, escape) =>
    (escape.length === 3 ? String.fromCharCode(parseInt(escape.slice(1), 16)) : escape));
}

function readCaseTable() {
  const keywords = [];
  const texts = [];
  for (const line of readFileSync(join(REPO, 'tests/data/bre_cases.txt'), 'latin1').split('\n')) {
    if (line.startsWith('keyword ')) keywords.push(unquote(line));
    else if (line.startsWith('text ')) texts.push(unquote(line));
  }
  return { keywords, texts };
}

const visible = (bytes) => JSON.stringify(bytes);

// Asks the oracle, in one run, the state of each keyword and its answer for each text.
function askOracle(questions) {
  let input = '';
  for (const { keyword, texts } of questions) {
    input += `K ${latin1(keyword).toString('hex')}\n`;
    for (const text of texts) input += `T ${latin1(text).toString('hex')}\n`;
  }
  const run = spawnSync(ORACLE, [], { input, encoding: 'latin1', maxBuffer: 1 << 28, timeout: 120_000 });
  assert.equal(run.status, 0, `${ORACLE}: ${run.stderr}`);
  const lines = run.stdout.split('\n');
  let next = 0;
  return questions.map(({ texts }) => {
    const state = lines[next++];
    const answers = texts.map(() => lines[next++] === '1');
    return { state, answers };
  });
}

function stateWord(state) {
  return state.split(' ')[0].replace('_', ' ');
}

// Every keyword's state and every answer, JavaScript against the oracle; the differences found.
function differences(questions) {
  const found = [];
  const told = askOracle(questions);
  questions.forEach(({ keyword, texts }, q) => {
    const matcher = compileKeyword(keyword);
    const expected = stateWord(told[q].state);
    if (matcher.state !== expected) {
      found.push(`keyword ${visible(keyword)}: ${matcher.state} (${matcher.reason}), the CLI: ${told[q].state}`);
      return;
    }
    texts.forEach((text, t) => {
      const mine = hasMatchingLine(matcher, text);
      if (mine !== told[q].answers[t]) found.push(`keyword ${visible(keyword)} text ${visible(text)}: ${mine}, the CLI: ${!mine}`);
    });
  });
  return found;
}

function expectNone(found) {
  assert.deepEqual(found.slice(0, 20), [], `${found.length} differences`);
}

const table = readCaseTable();

test('the case table: every keyword judged and matched as the search command does', { skip: NEEDS_ORACLE }, () => {
  assert.ok(table.keywords.length > 0 && table.texts.length > 0, 'the case table is empty');
  const joined = table.texts.join('\n') + '\n';
  const reversed = [...table.texts].reverse().join('\n') + '\n';
  const texts = [...table.texts, joined, reversed, `zzz\n${joined.slice(joined.length >> 1)}`];
  expectNone(differences(table.keywords.map((keyword) => ({ keyword, texts }))));
});

// `mdindex search KEYWORD` with the keyword's bytes as they are: node would send a string's
// UTF-8, so the shell's printf writes them, and an "x" after them keeps a final line feed.
function searchCommand(site, keyword) {
  const octal = [...latin1(keyword)].map((byte) => `\\0${byte.toString(8)}`).join('');
  const script = 'k=$(printf "%bx" "$2"); exec "$1" search "${k%x}"';
  return spawnSync('/bin/sh', ['-c', script, 'sh', MDINDEX, octal], { cwd: site, timeout: 60_000 });
}

test('the case table through mdindex search: the same posts as hits', () => {
  const site = mkdtempSync(join(tmpdir(), 'mdindex-bre-'));
  try {
    mkdirSync(join(site, '_post', '_tag'), { recursive: true });
    writeFileSync(join(site, 'config.xml'), '<config><url>https://example.org/</url></config>\n');
    table.texts.forEach((text, t) => writeFileSync(join(site, '_post', `t${t}.md`), latin1(text)));
    const found = [];
    for (const keyword of table.keywords) {
      const run = searchCommand(site, keyword);
      assert.equal(run.status, 1, `mdindex search ${visible(keyword)}: ${run.stderr}`);
      const xml = readFileSync(join(site, 'search.xml'), 'latin1');
      const hits = [...xml.matchAll(/<item>_post\/t(\d+)\.md<\/item>/g)].map((m) => Number(m[1])).sort((a, b) => a - b);
      const matcher = compileKeyword(keyword);
      const mine = table.texts.flatMap((text, t) => (hasMatchingLine(matcher, text) ? [t] : []));
      if (JSON.stringify(mine) !== JSON.stringify(hits)) found.push(`keyword ${visible(keyword)}: posts ${mine}, mdindex search: ${hits}`);
    }
    expectNone(found);
  } finally {
    rmSync(site, { recursive: true, force: true });
  }
});

// A small seeded generator, so that a failure repeats (BRE_FUZZ_SEED picks another run).
function random(seed) {
  let state = seed >>> 0;
  return (below) => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return Math.floor((state / 2 ** 32) * below);
  };
}

test('random keywords over random texts: the same answers as the search command', { skip: NEEDS_ORACLE }, () => {
  const seed = Number(process.env.BRE_FUZZ_SEED ?? 20261221);
  const pick = random(seed);
  const keywordBytes = 'ab.*[]^$\\(){},012|+?-:\n <>wsWSB\'`=\xc3';
  const textBytes = 'ab\n\n \0\r.*()+-_A1\xc3\xa9';
  const draw = (from, most) => {
    let out = '';
    for (let n = pick(most + 1); n > 0; n -= 1) out += from[pick(from.length)];
    return out;
  };
  const texts = Array.from({ length: 40 }, () => draw(textBytes, 24));
  const questions = Array.from({ length: 4000 }, () => ({ keyword: draw(keywordBytes, 8), texts }));
  const found = differences(questions);
  const valid = questions.filter(({ keyword }) => compileKeyword(keyword).state === 'valid').length;
  assert.ok(valid > 500, `only ${valid} of the random keywords are valid: the comparison says little`);
  assert.deepEqual(found.slice(0, 20), [], `seed ${seed}: ${found.length} differences`);
});

// Keywords built from parts (groups, alternatives, counts, anchors, classes), so that nearly all
// are valid and nest. Back-references are left to the test above: glibc's regexec crashes on
// some built this way (for example \(b*\)\(\1\|\1.\)\+b on "b b"), and where a group under a
// repetition last matched the empty string it differs from JavaScript (see bre.js). Word starts
// and ends are left out too: in a counted group regexec finds matches that are none, as
// \(\w\?ba\|\>a\)\{2\} in "abab", which it does not find in the group written twice.
function builtKeyword(pick) {
  const atom = (depth) => {
    const r = pick(10);
    if (r < 3) return 'ab.'[pick(3)];
    if (r < 5) return ['[ab]', '[^a]', '\\w', '\\W', '[[:alpha:]]', '[ -b]', '\\s'][pick(7)];
    if (r < 7 && depth < 3) return `\\(${alternatives(depth + 1)}\\)`;
    return ['^', '$', '\\b', '\\B', '\\`', "\\'", 'a', 'b'][pick(8)];
  };
  const repeated = (part) => [`${part}*`, `${part}\\+`, `${part}\\?`, `${part}\\{${pick(3)},${2 + pick(2)}\\}`, `${part}\\{${pick(3)}\\}`, part, part][pick(7)];
  const branch = (depth) => {
    let out = '';
    for (let n = 1 + pick(3); n > 0; n -= 1) out += repeated(atom(depth));
    return out;
  };
  const alternatives = (depth) => {
    let out = branch(depth);
    while (pick(4) === 0) out += `\\|${branch(depth)}`;
    return out;
  };
  return alternatives(0);
}

test('built keywords over random lines: the same answers as the search command', { skip: NEEDS_ORACLE }, () => {
  const seed = Number(process.env.BRE_FUZZ_SEED ?? 20261221);
  const pick = random(seed + 1);
  const draw = (from, most) => {
    let out = '';
    for (let n = pick(most + 1); n > 0; n -= 1) out += from[pick(from.length)];
    return out;
  };
  const texts = Array.from({ length: 30 }, () => draw('aab b\n-_\xe9', 14));
  const questions = Array.from({ length: 1500 }, () => ({ keyword: builtKeyword(pick), texts }));
  assert.deepEqual(differences(questions).slice(0, 20), [], `seed ${seed}`);
});

// Word search folds case in the page as the index was folded when built: the same table as the
// C++ one, and the same bytes out for bytes of every kind (cut and overlong sequences too).
test('case folding: the table and the bytes the static index folds', { skip: NEEDS_ORACLE }, () => {
  const cpp = readFileSync(join(REPO, 'src/search_index/case_fold_table.cpp'), 'utf8');
  const cppPairs = [...cpp.matchAll(/\{0x([0-9A-F]+), 0x([0-9A-F]+)\}/g)].map(([, from, to]) => `${from}:${to}`.toLowerCase());
  assert.deepEqual(CASE_FOLD_PAIRS.split(' '), cppPairs);
  const pick = random(7);
  const pieces = ['A', 'z', 'É', 'Σ', 'ς', 'ẞ', 'K', 'İ', '𐐀', '配', '\xc3', '\xe9\x85', '\xc0\x81', '\xed\xa0\x80', '\xf4\x90\x80\x80', '\n', ' '];
  const texts = Array.from({ length: 300 }, () => {
    let text = '';
    for (let n = pick(12); n > 0; n -= 1) {
      const piece = pieces[pick(pieces.length)];
      text += /[^\x00-\xff]/.test(piece) ? Buffer.from(piece, 'utf8').toString('latin1') : piece;
    }
    return text;
  });
  const input = texts.map((text) => `F ${latin1(text).toString('hex')}\n`).join('');
  const run = spawnSync(ORACLE, [], { input, encoding: 'latin1', timeout: 60_000 });
  const folded = run.stdout.split('\n');
  const found = texts.flatMap((text, i) => {
    const mine = latin1(foldBytes(text)).toString('hex');
    return mine === folded[i] ? [] : [`${visible(text)}: ${mine}, the index: ${folded[i]}`];
  });
  assert.deepEqual(found.slice(0, 10), []);
});
