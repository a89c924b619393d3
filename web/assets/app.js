// The front end's entry: reads the page address, picks the page module, puts its content in
// <main>, and keeps it current (in-page navigation, live reload from mdindex-serve's /events).
import { IndexFileError, readSiteConfig } from './index-files.js';
import { notFound, pageAddress, problem } from './view.js';

// A page kind's module is loaded when its page is first shown: the home page does not wait for
// the Markdown renderer.
const home = () => import('./home.js');
const list = () => import('./list.js');
const post = () => import('./post.js');
const PAGES_BY_DO = {
  class: () => import('./classes.js'),
  tag: () => import('./tags.js'),
  archive: () => import('./archive.js'),
  about: () => import('./about.js'),
  search: () => import('./search.js'),
};
const KEYS = ['do', 'class', 'tag', 'post', 'q', 'page'];

// Percent-decoding only: "+" is a plus sign, as in the site map's "c%2B%2B" and in typed
// addresses such as ?tag=_post/_tag/c++.xml. Null for an address that does not decode.
function parseQuery(search) {
  const query = {};
  for (const part of search.replace(/^\?/, '').split('&')) {
    if (part === '') continue;
    const equals = part.indexOf('=');
    const key = equals === -1 ? part : part.slice(0, equals);
    if (!KEYS.includes(key) || key in query) continue;
    try {
      query[key] = decodeURIComponent(equals === -1 ? '' : part.slice(equals + 1));
    } catch {
      return null;
    }
  }
  return query;
}

function pageFor(query) {
  if (query === null) return null;
  if (query.class !== undefined || query.tag !== undefined) return list;
  if (query.post !== undefined) return post;
  if (query.do !== undefined) return PAGES_BY_DO[query.do] ?? null;
  return home;
}

function navKey(query) {
  if (query === null) return null;
  if (query.class !== undefined || query.post !== undefined) return 'class';
  if (query.tag !== undefined) return 'tag';
  return query.do ?? 'home';
}

const main = document.getElementById('content');
let running = null;

// config.xml is read beside the first page's list, not before it.
const siteReady = readSiteConfig().then((site) => {
  if (site.lang) document.documentElement.lang = site.lang;
  if (site.title) document.getElementById('site-title').textContent = site.title;
  return site;
});

function markNavigation(key) {
  for (const link of document.querySelectorAll('#site-nav a')) {
    if (link.dataset.page === key) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

// `moveFocus`: after following a link, focus goes to the new page's heading, as a full page load
// would put it at the top. A live reload (`reload`) leaves focus, scrolling and whatever is being
// typed in the search box as they are.
async function show({ moveFocus, reload = false }) {
  running?.abort();
  const controller = new AbortController();
  running = controller;
  const query = parseQuery(location.search);
  const page = pageFor(query);
  if (!reload) document.getElementById('q').value = query?.do === 'search' ? query.q ?? '' : '';
  markNavigation(navKey(query));
  main.setAttribute('aria-busy', 'true');
  let result;
  try {
    result = page === null ? { title: 'Not found', content: notFound() }
      : await (await page()).render(query, { signal: controller.signal, siteReady });
  } catch (error) {
    if (error.name === 'AbortError') return;
    // A well-formed path of a list or post that is not there (any more).
    const missing = error instanceof IndexFileError && error.reason === 'not found';
    result = missing ? { title: 'Not found', content: notFound() } : { title: 'Error', content: problem(error) };
  }
  const site = await siteReady;
  if (controller !== running) return;
  main.replaceChildren(...[result.content].flat(Infinity));
  main.removeAttribute('aria-busy');
  document.title = [result.title, site.title].filter(Boolean).join(' · ') || 'Posts';
  if (moveFocus) {
    main.querySelector('h1')?.focus({ preventScroll: true });
    window.scrollTo(0, 0);
  }
}

function navigate(address) {
  history.pushState(null, '', address);
  show({ moveFocus: true });
}

function isInPageLink(link, event) {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return false;
  if (link.target || link.hasAttribute('download')) return false;
  const url = new URL(link.href);
  // A link to a spot in the page shown is left to the browser.
  if (url.hash && url.search === location.search) return false;
  const here = location.pathname.replace(/index\.html$/, '');
  return url.origin === location.origin && url.pathname.replace(/index\.html$/, '') === here;
}

document.addEventListener('click', (event) => {
  const link = event.target.closest?.('a[href]');
  if (!link || !isInPageLink(link, event)) return;
  event.preventDefault();
  navigate(link.getAttribute('href'));
});

window.addEventListener('popstate', () => show({ moveFocus: true }));

document.getElementById('search-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const keyword = document.getElementById('q').value;
  navigate(pageAddress({ do: 'search', q: keyword }));
});

// Left and right arrows turn the page; "/" goes to the search box. Not while typing.
document.addEventListener('keydown', (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey || event.target.closest?.('input, textarea, select')) return;
  if (event.key === '/') {
    event.preventDefault();
    document.getElementById('q').focus();
    return;
  }
  const rel = { ArrowLeft: 'prev', ArrowRight: 'next' }[event.key];
  const link = rel && main.querySelector(`.pager a[rel="${rel}"]`);
  if (link) {
    event.preventDefault();
    link.click();
  }
});

// mdindex-serve sends "update" after each update run; a static host answers 404 and the
// EventSource closes for good.
function listenForUpdates() {
  if (typeof EventSource === 'undefined') return;
  const events = new EventSource('events');
  events.addEventListener('update', () => show({ moveFocus: false, reload: true }));
}

listenForUpdates();
await show({ moveFocus: false });
document.documentElement.dataset.ready = 'true';
