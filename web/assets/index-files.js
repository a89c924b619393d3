// Reads the index files that `mdindex update` writes, and the page paths that point at them.
// A page of a post list is read as the byte range of its lines where the list has an offsets file
// (mdindex-serve and mdindex-publish provide them); elsewhere the list is streamed, one item per
// line, and the read stops after the page. Every value goes through the browser's XML parser so
// escapes decode exactly.

const LIST_PREFIX = '_post/';
const SITE_LIST = '_post/mdfiles.xml';
const TAG_PREFIX = '_post/_tag/';

// A path from the address bar is trusted only when it has the shape of a file the update writes:
// relative, below _post/, no empty, dot or hidden segment (the server refuses those anyway), no
// backslash or control character, so it can name no other host, scheme or folder. A post may
// have hidden names on its way (`hiddenPost`): the index lists such posts, and the server
// serves them.
function hasSafeSegments(path, hiddenPost = false) {
  if (!path.startsWith(LIST_PREFIX) || /[\\\u0000-\u001f\u007f]/.test(path)) return false;
  return path.split('/').every((segment) => segment !== '' && segment !== '.' && segment !== '..' &&
    (hiddenPost || !segment.startsWith('.')));
}

export function isClassListPath(path) {
  return hasSafeSegments(path) && !path.startsWith(TAG_PREFIX) &&
    /^_post\/.+\/mdfiles\.xml$/.test(path);
}

export function isTagListPath(path) {
  return hasSafeSegments(path) && /^_post\/_tag\/[^/]+\.xml$/.test(path);
}

export function isPostPath(path) {
  return hasSafeSegments(path, true) && /^_post\/.+\.md$/.test(path);
}

// The same bytes-to-address rule the site map uses: every byte but A-Z a-z 0-9 - . _ ~ and /
// becomes %XX, so a name with "?", "#", "+" or "&" stays one path.
export function percentEncodePath(path) {
  let out = '';
  for (const byte of new TextEncoder().encode(path)) {
    const c = String.fromCharCode(byte);
    out += /[A-Za-z0-9\-._~/]/.test(c) ? c : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

export function tagListPath(tag) {
  return TAG_PREFIX + tag + '.xml';
}

export function classListPath(classPath) {
  return LIST_PREFIX + classPath + '/mdfiles.xml';
}

// The site's root: the folder above assets/. Files are fetched from there, not from the page's
// address, so the not-found page (404.html), which a host may serve at any depth, reads the same.
export const SITE_ROOT = new URL('../', import.meta.url);

export class IndexFileError extends Error {
  constructor(path, reason) {
    super(`${path}: ${reason}`);
    this.path = path;
    this.reason = reason;
  }
}

async function fetchFile(path, signal, headers = {}) {
  const response = await fetch(new URL(percentEncodePath(path), SITE_ROOT), { signal, cache: 'no-cache', headers });
  if (!response.ok) throw new IndexFileError(path, response.status === 404 ? 'not found' : `HTTP ${response.status}`);
  return response;
}

function parseXml(text, path) {
  const doc = new DOMParser().parseFromString(text, 'application/xml');
  if (doc.getElementsByTagName('parsererror').length > 0) throw new IndexFileError(path, 'not well-formed XML');
  return doc;
}

// One post item line: <item date=".." update=".." title=".." tags="..">PATH</item>.
export function parseItemLine(line, path) {
  const item = parseXml(line, path).documentElement;
  if (item.nodeName !== 'item') throw new IndexFileError(path, 'unexpected line in a post list');
  return {
    date: item.getAttribute('date') ?? '',
    update: item.getAttribute('update') ?? '',
    title: item.getAttribute('title') ?? '',
    tags: (item.getAttribute('tags') ?? '').split(' ').filter((tag) => tag !== ''),
    path: item.textContent,
  };
}

// Calls onLine for each complete line of the response body until it returns false or the body ends.
async function forEachLine(response, onLine) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = '';
  let lineNumber = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      pending += decoder.decode(value, { stream: !done });
      let start = 0;
      for (let end = pending.indexOf('\n'); end !== -1; end = pending.indexOf('\n', start)) {
        if (onLine(pending.slice(start, end), ++lineNumber) === false) return;
        start = end + 1;
      }
      pending = pending.slice(start);
      if (done) {
        if (pending !== '') onLine(pending, ++lineNumber);
        return;
      }
    }
  } finally {
    // Stops the transfer of the rest of a long list.
    reader.cancel().catch(() => {});
  }
}

// The count a post list gives on its third line.
function countOf(line, path) {
  const match = /^\t<num>(\d+)<\/num>$/.exec(line);
  if (!match) throw new IndexFileError(path, 'no count on the third line');
  return Number(match[1]);
}

// Items [offset, offset + limit) of a post list, streamed from `response` (the whole list), and
// the count from its third line.
async function readStreamedPage(response, path, offset, limit) {
  let count = null;
  let seen = 0;
  const items = [];
  await forEachLine(response, (line, lineNumber) => {
    if (lineNumber === 3) {
      count = countOf(line, path);
      return offset < count;
    }
    if (!line.startsWith('\t\t<item ')) return true;
    if (seen++ < offset) return true;
    items.push(parseItemLine(line, path));
    return items.length < limit;
  });
  if (count === null) throw new IndexFileError(path, 'not a post list');
  return { count, items };
}

// The page read by streaming the whole list, whatever offsets there are.
export async function readPostListPageStreamed(path, offset, limit, signal) {
  return readStreamedPage(await fetchFile(path, signal), path, offset, limit);
}

const OFFSETS_FOLDER = 'list-offsets/';
const OFFSETS_EXTENSION = '.offsets';

// The offsets file of a list: { bytes, items, stride, etag, starts }, where starts[k] is the byte
// at which item k * stride starts and the last entry where the items end; null when there is
// none, or it is not one this reader knows.
async function readListOffsets(path, signal) {
  let response;
  try {
    response = await fetch(new URL(percentEncodePath(OFFSETS_FOLDER + path + OFFSETS_EXTENSION), SITE_ROOT), { signal, cache: 'no-cache' });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return null;
  }
  if (!response.ok) return null;
  const lines = (await response.text()).split('\n');
  if (lines[0] !== 'mdindex-list-offsets 1' || lines.at(-1) !== '') return null;
  const fields = {};
  let at = 1;
  for (; at < lines.length; ++at) {
    const match = /^(bytes|items|stride|etag) (.+)$/.exec(lines[at]);
    if (!match) break;
    fields[match[1]] = match[2];
  }
  const number = (text) => (/^\d+$/.test(text ?? '') ? Number(text) : NaN);
  const offsets = { bytes: number(fields.bytes), items: number(fields.items), stride: number(fields.stride), etag: fields.etag ?? null };
  offsets.starts = lines.slice(at, -1).map(number);
  const blocks = Math.ceil(offsets.items / offsets.stride);
  if (!(offsets.stride > 0) || offsets.starts.length !== blocks + 1 || offsets.starts.some(Number.isNaN)) return null;
  return offsets;
}

// The page from the byte range of its lines: the lines from the recorded offset at or before
// the first item to the one at or after the last. Null when the list is not the one the offsets
// were read from (then the server answers the whole list, or a range of other lines).
async function readRangedPage(path, offsets, offset, limit, signal) {
  const { bytes, items: count, stride, starts, etag } = offsets;
  if (offset >= count) return { count, items: [] };
  const last = Math.min(count, offset + limit);
  const firstBlock = Math.floor(offset / stride);
  const endBlock = Math.ceil(last / stride);
  const [from, to] = [starts[firstBlock], starts[endBlock]];
  const headers = { Range: `bytes=${from}-${to - 1}` };
  if (etag) headers['If-Range'] = etag;
  const response = await fetch(new URL(percentEncodePath(path), SITE_ROOT), { signal, cache: 'no-cache', headers });
  if (response.status === 200) return { streamed: await readStreamedPage(response, path, offset, limit) };
  if (response.status !== 206 || response.headers.get('Content-Range') !== `bytes ${from}-${to - 1}/${bytes}`) {
    response.body?.cancel().catch(() => {});
    return null;
  }
  const lines = (await response.text()).split('\n');
  const first = offset - firstBlock * stride;
  if (lines.length !== Math.min(count, endBlock * stride) - firstBlock * stride + 1 || lines.at(-1) !== '') return null;
  const page = lines.slice(first, first + (last - offset));
  if (!page.every((line) => line.startsWith('\t\t<item '))) return null;
  return { count, items: page.map((line) => parseItemLine(line, path)) };
}

// A page within a list's first HEAD_ITEMS items is read from the list's first HEAD_BYTES, asked
// for as a range: one fetch instead of the offsets' and the range's, no more bytes than a range
// of the offsets' stride (200 items), and bytes as stored (a server may compress a whole list
// before it sends the first byte of it).
const HEAD_ITEMS = 200;
const HEAD_BYTES = 64 * 1024;

// The page from the head of the list; null when the head does not hold it (long titles).
async function readHeadPage(path, offset, limit, signal) {
  const response = await fetch(new URL(percentEncodePath(path), SITE_ROOT),
    { signal, cache: 'no-cache', headers: { Range: `bytes=0-${HEAD_BYTES - 1}` } });
  if (response.status === 200) return readStreamedPage(response, path, offset, limit);
  if (response.status === 404) throw new IndexFileError(path, 'not found');
  const range = /^bytes 0-(\d+)\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
  if (response.status !== 206 || !range) {
    response.body?.cancel().catch(() => {});
    return null;
  }
  const lines = (await response.text()).split('\n');
  // A head that ends before the list does ends in a line cut short.
  if (Number(range[1]) + 1 < Number(range[2])) lines.pop();
  if (lines.length < 3) return null;
  const count = countOf(lines[2], path);
  const items = lines.filter((line) => line.startsWith('\t\t<item '));
  if (items.length < Math.min(count, offset + limit)) return null;
  return { count, items: items.slice(offset, offset + limit).map((line) => parseItemLine(line, path)) };
}

// The list's last TAIL_BYTES, asked for as a suffix range beside its offsets file: a page among
// the last items (the last page of a long list, 90 items of 177 bytes at a million posts) is
// then read in one round trip instead of the offsets' and then the range's.
const TAIL_BYTES = 16 * 1024;

// The list's last bytes as { lines, total, etag }: the lines that the range holds whole, the last
// item line last; null when the server sends no such range.
async function readListTail(path, signal) {
  let response;
  try {
    response = await fetch(new URL(percentEncodePath(path), SITE_ROOT),
      { signal, cache: 'no-cache', headers: { Range: `bytes=-${TAIL_BYTES}` } });
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return null;
  }
  const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(response.headers.get('Content-Range') ?? '');
  if (response.status !== 206 || !range || Number(range[2]) + 1 !== Number(range[3])) {
    response.body?.cancel().catch(() => {});
    return null;
  }
  const lines = (await response.text()).split('\n');
  // A range that starts within the list may start within a line.
  if (Number(range[1]) > 0) lines.shift();
  return { lines, total: Number(range[3]), etag: response.headers.get('ETag') };
}

// The page from the list's tail, when the tail is of the list the offsets describe and holds
// all of the page; else null.
function tailPage(tail, offsets, offset, limit, path) {
  if (!tail || tail.total !== offsets.bytes || (offsets.etag && tail.etag !== offsets.etag)) return null;
  const items = tail.lines.filter((line) => line.startsWith('\t\t<item '));
  const first = offsets.items - items.length;
  if (offset < first || offset >= offsets.items) return null;
  return { count: offsets.items, items: items.slice(offset - first, offset - first + limit).map((line) => parseItemLine(line, path)) };
}

// Items [offset, offset + limit) of the post list at `path`, and the count from its third line.
export async function readPostListPage(path, offset, limit, signal) {
  if (offset + limit <= HEAD_ITEMS) {
    const page = await readHeadPage(path, offset, limit, signal);
    if (page) return page;
  }
  const tail = readListTail(path, signal);
  tail.catch(() => {});
  const offsets = await readListOffsets(path, signal);
  if (offsets) {
    const fromTail = tailPage(await tail, offsets, offset, limit, path);
    if (fromTail) return fromTail;
    const page = await readRangedPage(path, offsets, offset, limit, signal);
    if (page) return page.streamed ?? page;
  }
  return readPostListPageStreamed(path, offset, limit, signal);
}

// The count of the post list at `path`, read from its first three lines only: its first KB asked
// for as a range (as stored, at once), or the head of the whole list where ranges are not served.
export async function readListCount(path, signal) {
  let count = null;
  await forEachLine(await fetchFile(path, signal, { Range: 'bytes=0-1023' }), (line, lineNumber) => {
    if (lineNumber < 3) return true;
    count = countOf(line, path);
    return false;
  });
  if (count === null) throw new IndexFileError(path, 'not a post list');
  return count;
}

// The list a post's neighbours come from: its folder's class list, or the site's list for a post
// directly in _post/, which stands in no class list.
export function neighbourListPath(postPath) {
  const folder = postPath.slice(0, postPath.lastIndexOf('/'));
  return folder === '_post' ? SITE_LIST : classListPath(folder.slice(LIST_PREFIX.length));
}

// Where the post at `postPath` stands in the list at `listPath`: its 1-based position, the list's
// count and the items before and after it, or null when the list does not hold it. The read stops
// right after the post; a line is parsed only when it holds the longest run of the path that the
// list's escaping leaves as it is, so a long list costs a string search per line.
export async function readNeighbours(listPath, postPath, signal) {
  const probe = postPath.split(/[&<>"']/).reduce((a, b) => (b.length > a.length ? b : a));
  let count = null;
  let position = 0;
  let before = null;
  let found = false;
  let after = null;
  await forEachLine(await fetchFile(listPath, signal), (line, lineNumber) => {
    if (lineNumber === 3) count = countOf(line, listPath);
    if (!line.startsWith('\t\t<item ')) return true;
    if (found) {
      after = parseItemLine(line, listPath);
      return false;
    }
    ++position;
    if (line.includes(probe) && parseItemLine(line, listPath).path === postPath) found = true;
    else before = line;
    return true;
  });
  if (!found) return null;
  return { position, count, before: before && parseItemLine(before, listPath), after };
}

export async function readClassIndex(signal) {
  const path = '_post/class.xml';
  const doc = parseXml(await (await fetchFile(path, signal)).text(), path);
  return [...doc.getElementsByTagName('class')].map((block) => ({
    main: block.getElementsByTagName('main')[0]?.textContent ?? '',
    subs: [...block.getElementsByTagName('item')].map((item) => item.textContent),
  }));
}

export async function readTagIndex(signal) {
  const path = '_post/tag.xml';
  const doc = parseXml(await (await fetchFile(path, signal)).text(), path);
  return [...doc.documentElement.children].map((item) => ({
    tag: item.textContent,
    count: Number(item.getAttribute('number')) || 0,
  }));
}

// The site's title and language from config.xml; both are optional there.
export async function readSiteConfig(signal) {
  try {
    const doc = parseXml(await (await fetchFile('config.xml', signal)).text(), 'config.xml');
    const text = (name) => doc.documentElement.getElementsByTagName(name)[0]?.textContent.trim() ?? '';
    return { title: text('title'), lang: text('lang') };
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return { title: '', lang: '' };
  }
}

export async function readPost(path, signal) {
  const response = await fetchFile(path, signal);
  return { text: await response.text(), lastModified: response.headers.get('Last-Modified') };
}

export class SearchUnavailableError extends Error {}

// The folder of the static search index that mdindex-publish writes.
export const INDEX_FOLDER = '_search/';

// Whether the site has a static search index: its manifest is there. Whatever else the answer,
// the worker, which reads the manifest the same way, finds no index either.
export async function hasSearchIndex(signal) {
  try {
    const response = await fetch(new URL(`${INDEX_FOLDER}manifest.json`, SITE_ROOT), { signal, cache: 'no-cache' });
    response.body?.cancel().catch(() => {});
    return response.ok;
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return false;
  }
}

// The longest keyword mdindex-serve takes, in bytes after decoding.
export const KEYWORD_LIMIT = 4096;

// A page of the search answer of mdindex-serve: the hits [offset, offset + limit), read as the
// server finds them (/search?q=KEYWORD&from=OFFSET sends the hits from there on, the count after
// them); the read stops once the page has one hit more than it shows. `count` is the number of
// hits, or null when the read stopped before the end. `onHit`, when given, hears each hit of the
// page as it comes. A static host answers 404, or a page that is not the search document (a
// host that sends its home page for every address): search is not there. `takeEarly(address,
// signal)`, when given, may hand over the answer to that address asked for already.
export async function readSearch(keyword, offset, limit, signal, onHit = null, takeEarly = null) {
  const refusal = (refused) => ({ hits: [], count: 0, refused });
  const address = new URL(`search?q=${encodeURIComponent(keyword)}&from=${offset}`, SITE_ROOT).href;
  const early = takeEarly?.(address, signal) ?? null;
  if (new TextEncoder().encode(keyword).length > KEYWORD_LIMIT) return refusal('too long');
  const response = await (early ?? fetch(address, { signal, cache: 'no-store' }));
  if (response.status === 414) return refusal('too long');
  if (response.status === 422) return refusal('too complex');
  if (response.status === 503) throw new IndexFileError('search', 'the server is busy; try again in a moment');
  const type = response.headers.get('Content-Type') ?? '';
  if (response.status === 404 || (response.ok && !/xml/.test(type))) throw new SearchUnavailableError();
  if (!response.ok) throw new IndexFileError('search', `HTTP ${response.status}`);
  const hits = [];
  let count = null;
  let shape = true;
  await forEachLine(response, (line, lineNumber) => {
    if (lineNumber === 1) return (shape = line === '<data>');
    if (line.startsWith('\t\t<item>')) {
      hits.push(parseXml(line, 'search').documentElement.textContent);
      if (onHit && hits.length <= limit) onHit(hits[hits.length - 1]);
      return hits.length <= limit;
    }
    const match = /^\t<num>(\d+)<\/num>$/.exec(line);
    if (match) count = Number(match[1]);
    return true;
  });
  if (!shape) throw new SearchUnavailableError();
  return {
    hits: hits.slice(0, limit),
    count,
    refused: response.headers.get('X-Mdindex-Keyword') === 'invalid' ? 'invalid' : null,
  };
}
