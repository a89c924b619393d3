// The front end's wiring: the address goes to its route (routes.js), the page module's content
// goes into <main>, and links, keys, the search box and live reload from mdindex-serve's /events
// show the next page in place.
import { IndexFileError, SITE_ROOT, readSiteConfig } from './index-files.js';
import { onSiteEvents } from './live-updates.js';
import { NOT_FOUND, routeFor } from './routes.js';
import { t, translateShell, useLanguage } from './strings.js';
import { el, notFoundPage, pageAddress, problem } from './view.js';

const main = document.getElementById('content');
let running = null;
// The address (location.search) of the page shown, so that a move within it is left alone.
let shownSearch = null;

// 404.html, which a host serves for any unknown path at any depth: it always shows the not-found
// page, and its links lead to the site root, found from this module's own address.
const NOT_FOUND_DOCUMENT = document.documentElement.hasAttribute('data-not-found');

function linkToSiteRoot(root) {
  for (const link of root.querySelectorAll('a[href]:not([href^="#"])')) link.href = new URL(link.getAttribute('href'), SITE_ROOT).href;
}

// mdindex-publish links the feed it writes from the page's head; the navigation offers it then.
function offerFeed() {
  const feed = document.querySelector('link[rel="alternate"][type="application/atom+xml"][href]');
  if (!feed) return;
  document.querySelector('#site-nav ul').append(el('li', {},
    el('a', { href: feed.getAttribute('href'), class: 'feed-link', type: 'application/atom+xml', 'data-text': 'navFeed' })));
}

// config.xml is read once, beside the first page's module; its language picks the interface's
// words before the first page is drawn, so a page never shows in two languages.
async function setUpSite() {
  const site = await readSiteConfig();
  try {
    await useLanguage(site.lang);
  } catch {
    // A table that does not load leaves the English one.
  }
  if (site.lang) document.documentElement.lang = site.lang;
  offerFeed();
  translateShell(document.body);
  if (NOT_FOUND_DOCUMENT) linkToSiteRoot(document.body);
  if (site.title) document.getElementById('site-title').textContent = site.title;
  return site;
}

const siteReady = setUpSite();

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
  const { query, route } = NOT_FOUND_DOCUMENT ? { query: {}, route: NOT_FOUND } : routeFor(location.search);
  if (!reload) document.getElementById('q').value = query.do === 'search' ? query.q ?? query.re ?? '' : '';
  markNavigation(route.nav);
  main.setAttribute('aria-busy', 'true');
  let result;
  try {
    const page = await route.load();
    // The page's index files are asked for at once, beside config.xml, not after it.
    const data = page.read?.(query, { signal: controller.signal });
    data?.catch(() => {});
    result = await page.render(query, { signal: controller.signal, site: await siteReady, data });
  } catch (error) {
    if (error.name === 'AbortError') return;
    // A well-formed path of a list or post that is not there (any more).
    const missing = error instanceof IndexFileError && error.reason === 'not found';
    result = missing ? notFoundPage() : { title: t('errorTitle'), content: problem(error) };
  }
  const site = await siteReady;
  if (controller !== running) return;
  main.replaceChildren(...[result.content].flat(Infinity));
  if (NOT_FOUND_DOCUMENT) linkToSiteRoot(main);
  main.removeAttribute('aria-busy');
  shownSearch = location.search;
  document.title = [result.title, site.title].filter(Boolean).join(' — ') || t('defaultSiteTitle');
  document.querySelector('meta[name="description"]')?.setAttribute('content', result.description || document.title);
  // A spot named in the address (a heading of a post) is shown once the page holds it.
  const spot = !reload && location.hash.length > 1 ? document.getElementById(decodeURIComponent(location.hash.slice(1))) : null;
  if (spot) spot.scrollIntoView();
  else if (moveFocus) {
    main.querySelector('h1')?.focus({ preventScroll: true });
    window.scrollTo(0, 0);
  }
}

function navigate(address) {
  if (NOT_FOUND_DOCUMENT) {
    location.assign(new URL(address, SITE_ROOT));
    return;
  }
  history.pushState(null, '', address);
  show({ moveFocus: true });
}

function isInPageLink(link, event) {
  if (NOT_FOUND_DOCUMENT) return false;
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

// Back or forward to another page; a move between spots of the page shown is the browser's.
window.addEventListener('popstate', () => {
  if (location.search !== shownSearch) show({ moveFocus: true });
});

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
  const link = rel && main.querySelector(`.pager a[rel="${rel}"], .post-neighbours a[rel="${rel}"]`);
  if (link) {
    event.preventDefault();
    link.click();
  }
});

// mdindex-serve sends "update" after each update run, and "change" with the address of a served
// file that changed without needing one (about.md, an image, the front end's own files), over one
// stream that all the open tabs share (live-updates.js). A change to the front end itself loads
// the page anew, since the running modules are the old ones; any other redraws what is shown.
function isFrontEndAddress(path) {
  return path === '/' || path === '/index.html' || path.startsWith('/assets/');
}

function listenForUpdates() {
  onSiteEvents({
    update: () => show({ moveFocus: false, reload: true }),
    change: (data) => {
      let path = '';
      try {
        path = JSON.parse(data).path ?? '';
      } catch {
        // An event this page cannot read still says that something changed.
      }
      if (isFrontEndAddress(path)) location.reload();
      else show({ moveFocus: false, reload: true });
    },
  });
}

if (!NOT_FOUND_DOCUMENT) listenForUpdates();
await show({ moveFocus: false });
document.documentElement.dataset.ready = 'true';
