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
