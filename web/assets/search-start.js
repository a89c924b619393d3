// The search worker of a page opened at a search address, started as soon as the page's first
// modules run (search.js, which routes.js imports, imports this module): the worker's
// own modules then load beside the page's, which is a good part of the wait for the first hits.
let early = null;

function startWorker() {
  return new Worker(new URL('./search-worker.js', import.meta.url), { type: 'module' });
}

// The address routes.js sends to search.js (no class, tag or post key before it), with a keyword.
{
  const opened = new URLSearchParams(location.search);
  const elsewhere = ['class', 'tag', 'post'].some((key) => opened.has(key));
  if (!elsewhere && opened.get('do') === 'search' && (opened.get('q') || opened.get('re'))) early = startWorker();
}

// The first page of mdindex-serve's /search at an exact-mode address (?do=search&re=KEYWORD),
// asked for as soon as this module runs rather than once every module of the page has loaded
// (tens of milliseconds, more on a busy machine): readSearch takes the answer when it asks for
// the same address, and any other first ask stops it. Keys are read as routes.js reads them.
let earlySearch = null;

function firstValue(key) {
  for (const part of location.search.replace(/^\?/, '').split('&')) {
    const equals = part.indexOf('=');
    if ((equals === -1 ? part : part.slice(0, equals)) !== key) continue;
    try {
      return decodeURIComponent(equals === -1 ? '' : part.slice(equals + 1));
    } catch {
      return null;
    }
  }
  return undefined;
}

{
  const keyword = firstValue('re');
  const exact = firstValue('do') === 'search' && firstValue('q') === undefined && typeof keyword === 'string';
  const elsewhere = ['class', 'tag', 'post'].some((key) => firstValue(key) !== undefined);
  const firstPage = [undefined, '1'].includes(firstValue('page'));
  if (exact && !elsewhere && firstPage && keyword !== '' && new TextEncoder().encode(keyword).length <= 4096) {
    const root = new URL('../', import.meta.url);
    const address = new URL(`search?q=${encodeURIComponent(keyword)}&from=0`, root).href;
    const stopper = new AbortController();
    const response = fetch(address, { signal: stopper.signal, cache: 'no-store' });
    response.catch(() => {}); // a stopped or failed one is asked for again, or not needed
    // Whether the site has a static index, which decides between this answer and the worker,
    // asked for beside it: later, the worker's modules would have the browser's connections.
    const indexCheck = fetch(new URL('_search/manifest.json', root), { cache: 'no-cache' }).then((answer) => {
      answer.body?.cancel().catch(() => {});
      return answer.ok;
    }, () => null);
    // Without an index an exact search is the server's or none: the early worker's modules
    // stop loading at once, and leave the connections to the hits' posts.
    indexCheck.then((indexed) => {
      if (indexed === false) dropEarlyWorker();
    });
    earlySearch = { address, stopper, response, indexCheck };
    // Not taken by then, it is not this page's (nor will be): its hits are not read on for nothing.
    const asked = earlySearch;
    setTimeout(() => {
      if (earlySearch !== asked) return;
      earlySearch = null;
      stopper.abort();
    }, 10_000);
  }
}

// The answer asked for early when it is that of `address` (else null, and the early one is
// stopped), stopped with `signal`; only the first call can get it.
export function takeEarlySearch(address, signal) {
  const early = earlySearch;
  earlySearch = null;
  if (!early) return null;
  if (early.address !== address || signal.aborted) {
    early.stopper.abort();
    return null;
  }
  signal.addEventListener('abort', () => early.stopper.abort(), { once: true });
  return early.response;
}

// Once, while the early answer waits: whether the site has a static index (true or false, null
// when it could not be asked), asked for with it; else null.
export function takeEarlyIndexCheck() {
  const check = earlySearch?.indexCheck ?? null;
  if (earlySearch) earlySearch.indexCheck = null;
  return check;
}

// A worker for one search: the one started early, the first time, else a new one.
export function searchWorker() {
  const worker = early ?? startWorker();
  early = null;
  return worker;
}

// The worker started early is not needed after all (mdindex-serve searches instead).
export function dropEarlyWorker() {
  early?.terminate();
  early = null;
}
