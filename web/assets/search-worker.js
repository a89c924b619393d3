// The search, off the page's thread: finds the candidates (from the static index, or every post
// of a list in walk order), fetches them a few at a time and checks each in walk order until the
// page asked for is full, telling the page how far it got. The page stops it by ending it.
//
// Asked with { mode: 'words' | 'exact', query, page, siteUrl, paths? } (paths: in words mode, the
// posts to read in walk order instead of asking the index); answers { type: 'progress', searched, total },
// { type: 'done', hits, more, searched, total, fetched } or { type: 'refused', state, reason },
// { type: 'no index' }, { type: 'failed', message }.
import { compileKeyword, hasMatchingLine } from './bre.js';
import { fileTitle, readHeader } from './header.js';
import { SITE_ROOT, isPostPath, percentEncodePath } from './index-files.js';
import { StaticSearchIndex } from './search-index.js';
import { bytesText, foldBytes, holdsEveryWord, snippet, splitWords, trigramKeys, utf8Bytes, wholeCharacterRuns } from './words.js';

const PAGE_SIZE = 20;
const AT_ONCE = 16; // candidates checked at the same time
const PREFETCH = 64; // candidates whose catalogue chunks are asked for as the checks begin
const KEYWORD_LIMIT = 4096; // bytes, as the server takes at most

let fetched = 0;
let prefetch = null; // asks for what checking a candidate will need

async function fetchBytes(url, { missingIsNull = false, fresh = false } = {}) {
  const response = await fetch(url, fresh ? { cache: 'no-cache' } : {});
  if (missingIsNull && response.status === 404) return null;
  if (!response.ok) throw new Error(`${url.pathname}: HTTP ${response.status}`);
  const bytes = new Uint8Array(await response.arrayBuffer());
  fetched += bytes.length;
  return { bytes, lastModified: response.headers.get('Last-Modified') };
}

const indexFetcher = async (url, { manifest = false } = {}) =>
  (await fetchBytes(url, { missingIsNull: manifest, fresh: manifest }))?.bytes ?? null;

// The index of the site this worker belongs to, asked for as the worker starts, before the page
// has said what to search for.
const siteIndex = StaticSearchIndex.open(SITE_ROOT, indexFetcher);
siteIndex.catch(() => {});

function openIndex(siteUrl) {
  return new URL('./', siteUrl).href === SITE_ROOT.href ? siteIndex : StaticSearchIndex.open(siteUrl, indexFetcher);
}

// Checks candidates (an iterator, in order), AT_ONCE at a time, until `wanted` hits are found or
// none is left; `check` answers a hit or null.
async function checkInOrder(candidates, check, wanted, progress) {
  const hits = [];
  // The first candidates' catalogue chunks are asked for at once, before their posts.
  const ahead = [];
  while (ahead.length < Math.min(wanted, PREFETCH)) {
    const next = candidates.next();
    if (next.done) break;
    ahead.push(next.value);
    prefetch?.(next.value);
  }
  const take = () => (ahead.length > 0 ? { value: ahead.shift(), done: false } : candidates.next());
  const running = [];
  let checked = 0;
  const start = () => {
    while (running.length < AT_ONCE) {
      const next = take();
      if (next.done) break;
      running.push(check(next.value));
    }
  };
  start();
  while (running.length > 0 && hits.length < wanted) {
    const hit = await running.shift();
    checked += 1;
    if (hit) hits.push(hit);
    start();
    progress(checked);
  }
  return { hits, checked };
}

async function readPostText(siteUrl, path) {
  if (!isPostPath(path)) return null;
  try {
    const { bytes, lastModified } = await fetchBytes(new URL(percentEncodePath(path), siteUrl));
    return { bytes: bytesText(bytes), text: new TextDecoder().decode(bytes), lastModified };
  } catch {
    return null; // a post that cannot be read holds nothing, as the search command has it
  }
}

function describe(path, post, extra = {}) {
  const header = readHeader(post.text);
  return { path, title: fileTitle(path), date: header.date, tags: header.tags, lastModified: post.lastModified, ...extra };
}

function foldedWords(query) {
  const words = splitWords(query);
  return { words, folded: words.map((word) => foldBytes(utf8Bytes(word))) };
}

function titleOrTagHolds(path, tags, folded) {
  const fields = [fileTitle(path), ...tags].map((field) => foldBytes(utf8Bytes(field)));
  return folded.some((word) => fields.some((field) => field.includes(word)));
}

function* except(ids, shown) {
  for (const id of ids) if (!shown.has(id)) yield id;
}

// Words mode from the index: the posts whose title or tags hold a word first, then the others,
// each group in walk order.
async function wordsFromIndex(index, request, report) {
  const { words, folded } = foldedWords(request.query);
  const keyed = folded.filter((word) => word.length >= 3);
  // Every word's shards are asked for at once; the words' sets are then joined one at a time,
  // so that a query of many words holds a few sets, not two a word.
  for (const word of keyed) {
    for (const key of [...trigramKeys(word), ...trigramKeys(word, true)]) index.shard(index.shardOf(key)).catch(() => {});
  }
  await index.ready();
  let candidates = null;
  let inTitles = null;
  for (const word of keyed) {
    const text = await index.postsWithAll(trigramKeys(word));
    candidates = candidates === null ? text : candidates.narrow(text);
    const title = await index.postsWithAll(trigramKeys(word, true));
    inTitles = inTitles === null ? title : inTitles.unite(title);
  }
  candidates ??= index.allPosts();
  // A word too short for a trigram may stand in any title: then every candidate is checked. No
  // word at all (white space) stands in no title.
  let titled = candidates;
  if (keyed.length === folded.length) titled = keyed.length > 0 ? candidates.and(inTitles) : null;
  const total = index.postCount;
  const eliminated = total - candidates.size;
  const wanted = request.page * PAGE_SIZE + 1;
  const checkBody = async (id, post) => {
    const text = await readPostText(request.siteUrl, post.path);
    if (!text || !holdsEveryWord(foldBytes(text.bytes), folded)) return null;
    return describe(post.path, text, { id, snippet: snippet(text.text, words) });
  };
  const first = titled === null ? { hits: [], checked: 0 } : await checkInOrder(index.walk(titled), async (id) => {
    const post = await index.post(id);
    return titleOrTagHolds(post.path, post.tags, folded) ? checkBody(id, post) : null;
  }, wanted, () => report(eliminated, total));
  const shown = new Set(first.hits.map((hit) => hit.id));
  const second = first.hits.length >= wanted ? { hits: [], checked: 0 }
    : await checkInOrder(except(index.walk(candidates), shown), async (id) => checkBody(id, await index.post(id)),
      wanted - first.hits.length, (checked) => report(eliminated + checked, total));
  return { hits: [...first.hits, ...second.hits], searched: eliminated + second.checked, total };
}

// Words mode over every post of a list (mdindex-serve, which has no index): all are read, as
// the first page must show the title and tag hits from anywhere.
async function wordsFromList(paths, request, report) {
  const { words, folded } = foldedWords(request.query);
  const { hits } = await checkInOrder(paths.values(), async (path) => {
    const text = await readPostText(request.siteUrl, path);
    if (!text || !holdsEveryWord(foldBytes(text.bytes), folded)) return null;
    const hit = describe(path, text, { snippet: snippet(text.text, words) });
    return { ...hit, titled: titleOrTagHolds(path, hit.tags, folded) };
  }, Infinity, (checked) => report(checked, paths.length));
  const ordered = [...hits.filter((hit) => hit.titled), ...hits.filter((hit) => !hit.titled)];
  return { hits: ordered.map(({ titled, ...hit }) => hit), searched: paths.length, total: paths.length };
}

// Exact mode from the index: the keyword's required literals pick the candidates.
async function exactFromIndex(index, request, matcher, report) {
  const keys = new Set();
  for (const run of matcher.requiredRuns) {
    for (const part of wholeCharacterRuns(run)) for (const key of trigramKeys(foldBytes(part))) keys.add(key);
  }
  const keyed = await index.postsWithAll([...keys]);
  await index.ready();
  const candidates = keyed ?? index.allPosts();
  const total = index.postCount;
  const eliminated = total - candidates.size;
  const wanted = request.page * PAGE_SIZE + 1;
  const { hits, checked } = await checkInOrder(index.walk(candidates), async (id) => {
    const post = await index.post(id);
    const text = await readPostText(request.siteUrl, post.path);
    return text && hasMatchingLine(matcher, text.bytes) ? describe(post.path, text) : null;
  }, wanted, (done) => report(eliminated + done, total));
  return { hits, searched: eliminated + checked, total };
}

async function run(request) {
  const report = (searched, total) => postMessage({ type: 'progress', searched, total });
  const bytes = utf8Bytes(request.query);
  if (bytes.length > KEYWORD_LIMIT) return { type: 'refused', state: 'too long', reason: '' };
  let matcher = null;
  if (request.mode === 'exact') {
    matcher = compileKeyword(bytes);
    if (matcher.state !== 'valid') return { type: 'refused', state: matcher.state, reason: matcher.reason };
  }
  let found;
  if (request.paths && request.mode === 'words') {
    found = await wordsFromList(request.paths, request, report);
  } else {
    const index = await openIndex(request.siteUrl);
    if (!index) return { type: 'no index' };
    prefetch = (id) => { index.post(id).catch(() => {}); };
    found = request.mode === 'exact' ? await exactFromIndex(index, request, matcher, report) : await wordsFromIndex(index, request, report);
  }
  const from = (request.page - 1) * PAGE_SIZE;
  return {
    type: 'done',
    hits: found.hits.slice(from, from + PAGE_SIZE).map(({ id, ...hit }) => hit),
    more: found.hits.length > from + PAGE_SIZE,
    searched: found.searched,
    total: found.total,
    fetched,
  };
}

onmessage = async ({ data }) => {
  try {
    postMessage(await run(data));
  } catch (error) {
    postMessage({ type: 'failed', message: error.message });
  }
};
