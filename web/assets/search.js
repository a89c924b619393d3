// Search: words (?do=search&q=WORDS) or a basic regular expression (?do=search&re=BRE), 20 hits
// a page (&page=N). The worker (search-worker.js) searches with the static index that
// mdindex-publish writes; without one, mdindex-serve answers: exact mode from its /search,
// words mode by the worker reading every post of its list. The page shows how far the worker
// got, and its Stop button ends it. In exact mode the server's search starts at once, while the
// page asks whether there is an index: the first hits then wait for no worker to start.
import { KEYWORD_LIMIT, SearchUnavailableError, hasSearchIndex, readPost, readSearch } from './index-files.js';
import { fileTitle, readHeader } from './header.js';
import { dropEarlyWorker, searchWorker, takeEarlyIndexCheck, takeEarlySearch } from './search-start.js';
import { t } from './strings.js';
import { PAGE_SIZE, countLine, el, heading, modifiedText, pageAddress, pageNumber, pager, postList } from './view.js';

const REFUSALS = {
  'invalid': () => t('keywordInvalid'),
  'too complex': () => t('keywordTooComplex'),
  'too long': () => t('keywordTooLong', KEYWORD_LIMIT),
};

function notice(text, kind = 'search-notice') {
  return el('p', { class: `notice ${kind}` }, text);
}

// A snippet's parts as text, the words in <mark>: nothing of the post is read as HTML.
function snippetLine(parts) {
  return el('p', { class: 'search-snippet' }, parts.map(({ text, mark }) => (mark ? el('mark', {}, text) : text)));
}

function hitList(hits) {
  const list = postList(hits.map((hit) => ({ ...hit, title: hit.title ?? fileTitle(hit.path), update: modifiedText(hit.lastModified) })));
  hits.forEach((hit, i) => {
    if (hit.snippet) list.children[i].append(snippetLine(hit.snippet));
  });
  return list;
}

// Runs one search in a worker; `onProgress` hears how far it got. Resolves to its answer, or
// to { type: 'stopped' } once `stop` is called or the signal aborts.
function searchInWorker(request, signal, onProgress) {
  const worker = searchWorker();
  let finish;
  const answer = new Promise((resolve) => { finish = resolve; });
  const stop = () => {
    worker.terminate();
    finish({ type: 'stopped' });
  };
  signal.addEventListener('abort', stop, { once: true });
  worker.onmessage = ({ data }) => {
    if (data.type === 'progress') {
      onProgress(data);
      return;
    }
    worker.terminate();
    finish(data);
  };
  worker.onerror = (event) => {
    worker.terminate();
    finish({ type: 'failed', message: event.message ?? 'the search worker did not start' });
  };
  worker.postMessage(request);
  return { answer, stop };
}

// A hit of the server's list with the date and tags of its post's header.
async function describeHit(path, signal) {
  const item = { path, date: '', tags: [], lastModified: null };
  try {
    const post = await readPost(path, signal);
    const header = readHeader(post.text);
    return { ...item, date: header.date, tags: header.tags, lastModified: post.lastModified };
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return item;
  }
}

// Exact mode without an index: mdindex-serve's /search, the page's hits as the server finds them,
// each post's header asked for as its hit comes.
async function exactFromServer(keyword, page, signal) {
  const offset = (page - 1) * PAGE_SIZE;
  const described = [];
  const answer = await readSearch(keyword, offset, PAGE_SIZE, signal, (path) => {
    const hit = describeHit(path, signal);
    hit.catch(() => {}); // an abort while the list is still read is the list's to report
    described.push(hit);
  }, takeEarlySearch);
  if (answer.refused) return { type: 'refused', state: answer.refused, reason: '' };
  const hits = await Promise.all(described);
  return { type: 'done', hits, more: answer.count === null || answer.count > offset + hits.length, count: answer.count };
}

// The server's search begun before it is known whether the site has an index (as a settled
// outcome, so that an unused one rejects nothing), and stopped when it has one.
function serverSearchAhead(keyword, page, signal) {
  const ahead = new AbortController();
  const stop = () => ahead.abort();
  signal.addEventListener('abort', stop, { once: true });
  const outcome = exactFromServer(keyword, page, ahead.signal).then((answer) => ({ answer }), (error) => ({ error }));
  return {
    stop,
    answer: async () => {
      const { answer, error } = await outcome;
      if (error) throw error;
      return answer;
    },
  };
}

// The posts of mdindex-serve's /search for "^" (every post with a line), in walk order.
async function postsInWalkOrder(signal) {
  return (await readSearch('^', 0, Infinity, signal)).hits;
}

function modeSwitch(query, keyword, exact) {
  const target = exact ? { do: 'search', q: keyword } : { do: 'search', re: keyword };
  return el('p', { class: 'search-mode' }, t(exact ? 'searchModeExact' : 'searchModeWords'), ' ',
    el('a', { href: pageAddress(target), class: 'search-switch' }, t(exact ? 'searchAsWords' : 'searchAsExact')));
}

function exactKeyword(query) {
  return query.re !== undefined && query.q === undefined ? query.re : '';
}

// In exact mode the server's search is asked for at once, beside config.xml rather than after
// it: its first hits are then on the way while the page's language loads. Whether the site has
// an index is asked for with it: the early worker's modules would otherwise take the browser's
// few connections to the server first, and the answer, the terminating of the worker that
// mdindex-serve's search leaves unused and the hits' posts would all wait for them.
export function read(query, { signal }) {
  const keyword = exactKeyword(query);
  if (keyword === '') return undefined;
  const early = takeEarlyIndexCheck();
  const indexed = early ? early.then((known) => known ?? hasSearchIndex(signal)) : hasSearchIndex(signal);
  indexed.catch(() => {}); // an abort is render's to see, or nobody's
  return Promise.resolve({ ...serverSearchAhead(keyword, pageNumber(query), signal), indexed });
}

export async function render(query, { signal, data }) {
  const exact = query.re !== undefined && query.q === undefined;
  const keyword = (exact ? query.re : query.q) ?? '';
  if (keyword === '') return { title: t('searchTitle'), content: [heading(t('searchTitle')), el('p', {}, t('searchHint'))] };
  const page = pageNumber(query);
  const pageQuery = exact ? { do: 'search', re: keyword } : { do: 'search', q: keyword };
  const results = el('div', { class: 'search-results', 'data-state': 'searching', 'aria-live': 'polite' });
  const progress = el('p', { class: 'search-progress' });
  const stopButton = el('button', { type: 'button', class: 'search-stop' }, t('searchStop'));
  const status = el('div', { class: 'search-status' }, progress, stopButton);
  const content = [heading(t('searchHeading', keyword)), modeSwitch(query, keyword, exact), status, results];

  let fetchedBytes = 0; // what the worker fetched, for the benchmark
  const show = (state, ...nodes) => {
    status.remove();
    results.replaceChildren(...nodes.flat());
    results.dataset.state = state;
    results.dataset.fetched = String(fetchedBytes);
  };
  // The count when it is known: the server's, or where the hits ended; else "more than".
  const showHits = (answer) => {
    const offset = (page - 1) * PAGE_SIZE;
    const count = answer.count ?? (answer.more ? null : offset + answer.hits.length);
    const line = count === null ? countLine(offset + answer.hits.length, 'hitCountAtLeast') : countLine(count, 'hitCount');
    const body = answer.hits.length > 0 ? hitList(answer.hits)
      : notice(count !== null && count > 0 ? t('pastTheEnd') : t(exact ? 'noHits' : 'noWordHits'));
    show('done', line, body, pager(pageQuery, page, count));
  };
  const refused = (answer) => show('done', notice(REFUSALS[answer.state]?.() ?? t('keywordInvalid')),
    answer.reason ? el('p', { class: 'search-reason' }, t('keywordReason', answer.reason)) : []);

  let latest = { searched: 0, total: 0 };

  const run = async () => {
    const onProgress = (data) => {
      latest = data;
      progress.textContent = t('searchProgress', data.searched, data.total);
    };
    const request = { mode: exact ? 'exact' : 'words', query: keyword, page, siteUrl: document.baseURI };
    const ahead = exact ? ((await data) ?? serverSearchAhead(keyword, page, signal)) : null;
    let answer = { type: 'no index' };
    let serverAnswer = null;
    if (ahead && !(await (ahead.indexed ?? hasSearchIndex(signal)))) {
      dropEarlyWorker();
      serverAnswer = ahead.answer;
    } else {
      ahead?.stop();
      const worker = searchInWorker(request, signal, onProgress);
      stopButton.onclick = () => worker.stop();
      answer = await worker.answer;
      serverAnswer = () => exactFromServer(keyword, page, signal);
    }
    if (answer.type === 'no index') {
      try {
        if (exact) {
          answer = await serverAnswer();
        } else {
          const worker = searchInWorker({ ...request, paths: await postsInWalkOrder(signal) }, signal, onProgress);
          stopButton.onclick = () => worker.stop();
          answer = await worker.answer;
        }
      } catch (error) {
        if (!(error instanceof SearchUnavailableError)) throw error;
        answer = { type: 'unavailable' };
      }
    }
    if (signal.aborted) return;
    fetchedBytes = answer.fetched ?? 0;
    if (answer.type === 'stopped') show('stopped', notice(t('searchStopped', latest.searched, latest.total)));
    else if (answer.type === 'refused') refused(answer);
    else if (answer.type === 'unavailable' || answer.type === 'no index') show('done', notice(t('searchUnavailable'), 'search-unavailable'));
    else if (answer.type === 'failed') show('done', notice(t('searchFailed', answer.message)));
    else showHits(answer);
  };
  run().catch((error) => {
    if (error.name !== 'AbortError') show('done', notice(t('searchFailed', error.message)));
  });
  return { title: t('searchHeading', keyword), content };
}
