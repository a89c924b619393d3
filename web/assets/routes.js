// Which page module draws an address: one table of routes, the first row whose `match` takes the
// query wins; `load` gives the page's module, imported when its page is first shown for the pages
// that render Markdown and the two index pages (no list page waits for the Markdown renderer);
// `nav` is the data-page of the site navigation link it marks.
//
// The contract every page module keeps:
//   export async function render(query, { signal, site, data }) -> { title, description?, content }
//   export function read(query, { signal }) -> Promise   (optional)
//   - read: starts the fetches of the page's index files, before config.xml is in; its promise
//     is render's `data` (render reads them itself when it has none).
//   - query: the address's keys (do, class, tag, post, q, re, page) as percent-decoded strings, each
//     one absent when the address lacks it; a module checks any path in it (index-files.js's
//     is...Path) before fetching it.
//   - signal: aborted when another page replaces this one before it is drawn; every fetch takes it.
//   - site: config.xml's { title, lang }, read before render is called, with the interface
//     language of strings.js loaded: every word of the page comes from t(), none is written inline.
//   - title: the page's part of document.title, before the site's title ('' for the site's alone);
//     description: the meta description as text (the title when absent).
//   - content: nodes (or nested arrays of them) for <main>, made with view.js's el() so that every
//     value is text; it opens with view.js's heading(), where focus goes after a link is followed.
//   - a well-formed path whose file is missing throws IndexFileError (reason 'not found') or
//     answers view.js's notFoundPage(); any other error is shown as a problem by app.js.
//   A module touches nothing of the document outside what it returns; a part it fills in later
//   (a post's neighbours, the class counts) carries aria-busy until it is filled.
import * as archivePage from './archive.js';
import * as homePage from './home.js';
import * as listPage from './list.js';
import * as searchPage from './search.js';

// The pages of lists and search are in the first page's module graph: a dynamic import resolves
// only in a later task, after the frames the browser draws meanwhile, and these pages start their
// fetches the moment the route is known.
const loaded = (module) => () => Promise.resolve(module);
const list = loaded(listPage);
// A page that renders Markdown: its module, and at the same time the renderer's modules, which
// it imports itself once its file is on the way (the other pages never load them).
const RENDERER = [() => import('./markdown.js'), () => import('./vendor/markdown-it.min.js'), () => import('./code.js'),
  () => import('./vendor/highlight/languages.js'), () => import('./headings.js')];
const withRenderer = (load) => () => {
  for (const module of RENDERER) module().catch(() => {});
  return load();
};

export const ROUTES = [
  { match: (query) => query.class !== undefined, load: list, nav: 'class' },
  { match: (query) => query.tag !== undefined, load: list, nav: 'tag' },
  { match: (query) => query.post !== undefined, load: withRenderer(() => import('./post.js')), nav: 'class' },
  { match: (query) => query.do === 'class', load: () => import('./classes.js'), nav: 'class' },
  { match: (query) => query.do === 'tag', load: () => import('./tags.js'), nav: 'tag' },
  { match: (query) => query.do === 'archive', load: loaded(archivePage), nav: 'archive' },
  { match: (query) => query.do === 'about', load: withRenderer(() => import('./about.js')), nav: 'about' },
  { match: (query) => query.do === 'search', load: loaded(searchPage), nav: 'search' },
  { match: (query) => query.do === undefined, load: loaded(homePage), nav: 'home' },
];

// An address no row takes, or one that does not decode.
export const NOT_FOUND = { load: () => import('./not-found.js'), nav: null };

const KEYS = ['do', 'class', 'tag', 'post', 'q', 're', 'page'];

// Percent-decoding only: "+" is a plus sign, as in the site map's "c%2B%2B" and in typed
// addresses such as ?tag=_post/_tag/c++.xml. Null for an address that does not decode.
function parseQuery(search) {
  const query = {};
  for (const part of search.replace(/^\?/, '').split('&')) {
    if (part === '') continue;
    const equals = part.indexOf('=');
    const key = equals === -1 ? part : part.slice(0, equals);
    // Own keys only: "constructor" or "__proto__" are no keys of an address.
    if (!KEYS.includes(key) || Object.hasOwn(query, key)) continue;
    try {
      query[key] = decodeURIComponent(equals === -1 ? '' : part.slice(equals + 1));
    } catch {
      return null;
    }
  }
  return query;
}

// The query of the address `search` (location.search) and the route that draws it.
export function routeFor(search) {
  const query = parseQuery(search);
  if (query === null) return { query: {}, route: NOT_FOUND };
  return { query, route: ROUTES.find((route) => route.match(query)) ?? NOT_FOUND };
}
