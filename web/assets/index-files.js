// Reads the index files that `mdindex update` writes, and the page paths that point at them.
// Post lists are streamed: one item per line, so a page needs only its own lines and the read
// stops there; every value goes through the browser's XML parser so escapes decode exactly.

const LIST_PREFIX = '_post/';
const TAG_PREFIX = '_post/_tag/';

// A path from the address bar is trusted only when it has the shape of a file the update writes:
// relative, below _post/, no empty, dot or hidden segment (the server refuses those anyway), no
// backslash or control character, so it can name no other host, scheme or folder.
function hasSafeSegments(path) {
  if (!path.startsWith(LIST_PREFIX) || /[\\\u0000-\u001f\u007f]/.test(path)) return false;
  return path.split('/').every((segment) => segment !== '' && !segment.startsWith('.'));
}

export function isClassListPath(path) {
  return hasSafeSegments(path) && !path.startsWith(TAG_PREFIX) &&
    /^_post\/.+\/mdfiles\.xml$/.test(path);
}

export function isTagListPath(path) {
  return hasSafeSegments(path) && /^_post\/_tag\/[^/]+\.xml$/.test(path);
}

export function isPostPath(path) {
  return hasSafeSegments(path) && /^_post\/.+\.md$/.test(path);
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

export class IndexFileError extends Error {
  constructor(path, reason) {
    super(`${path}: ${reason}`);
    this.path = path;
    this.reason = reason;
  }
}

async function fetchFile(path, signal) {
  const response = await fetch(percentEncodePath(path), { signal, cache: 'no-cache' });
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

// Items [offset, offset + limit) of the post list at `path`, and the count from its third line.
export async function readPostListPage(path, offset, limit, signal) {
  const response = await fetchFile(path, signal);
  let count = null;
  let seen = 0;
  const items = [];
  await forEachLine(response, (line, lineNumber) => {
    if (lineNumber === 3) {
      const match = /^\t<num>(\d+)<\/num>$/.exec(line);
      if (!match) throw new IndexFileError(path, 'no count on the third line');
      count = Number(match[1]);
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

// The longest keyword mdindex-serve takes, in bytes after decoding.
export const KEYWORD_LIMIT = 4096;

// The search answer of mdindex-serve. A static host answers 404, or a page that is not the
// search document (a host that sends its home page for every address): search is not there.
export async function readSearch(keyword, signal) {
  if (new TextEncoder().encode(keyword).length > KEYWORD_LIMIT) return { hits: [], refused: 'too long' };
  const response = await fetch('search?q=' + encodeURIComponent(keyword), { signal, cache: 'no-store' });
  if (response.status === 414) return { hits: [], refused: 'too long' };
  if (response.status === 422) return { hits: [], refused: 'too complex' };
  if (response.status === 503) throw new IndexFileError('search', 'the server is busy; try again in a moment');
  const type = response.headers.get('Content-Type') ?? '';
  if (response.status === 404 || (response.ok && !/xml/.test(type))) throw new SearchUnavailableError();
  if (!response.ok) throw new IndexFileError('search', `HTTP ${response.status}`);
  let doc;
  try {
    doc = parseXml(await response.text(), 'search');
  } catch {
    throw new SearchUnavailableError();
  }
  if (doc.documentElement.nodeName !== 'data') throw new SearchUnavailableError();
  const mdfile = doc.getElementsByTagName('mdfile')[0];
  return {
    hits: mdfile ? [...mdfile.getElementsByTagName('item')].map((item) => item.textContent) : [],
    refused: response.headers.get('X-Mdindex-Keyword') === 'invalid' ? 'invalid' : null,
  };
}
