// Builds the page's elements. Every value from an index file or a post enters the page as a text
// node or an attribute set through the DOM, never as markup, so no name can become an element.

import { classListPath, percentEncodePath, tagListPath } from './index-files.js';
import { t } from './strings.js';

export const PAGE_SIZE = 20;

export function el(name, attributes = {}, ...children) {
  const element = document.createElement(name);
  for (const [key, value] of Object.entries(attributes)) {
    if (value !== undefined && value !== null && value !== false) element.setAttribute(key, value);
  }
  element.append(...children.flat(Infinity).filter((child) => child !== null && child !== undefined));
  return element;
}

export function pageAddress(query) {
  const parts = Object.entries(query)
    .filter(([, value]) => value !== undefined && value !== null && value !== '')
    .map(([key, value]) => `${key}=${key === 'q' ? encodeURIComponent(value) : percentEncodePath(String(value))}`);
  return parts.length === 0 ? './' : '?' + parts.join('&');
}

// A date, title or tag is free text from a post's header and may be megabytes long, which would
// hold up the page's layout for seconds: the page shows its first SHOWN_LENGTH characters and an
// ellipsis, with the whole value in the element's title attribute.
const SHOWN_LENGTH = 200;

function shownValue(text) {
  if (text.length <= SHOWN_LENGTH) return { shown: text };
  let shown = text.slice(0, SHOWN_LENGTH);
  if (/[\uD800-\uDBFF]$/.test(shown)) shown = shown.slice(0, -1);
  return { shown: `${shown}…`, whole: text };
}

// An element holding `text` as shownValue cuts it.
function valueElement(name, attributes, text) {
  const { shown, whole } = shownValue(text);
  return el(name, { ...attributes, title: whole }, shown);
}

export const postAddress = (path) => pageAddress({ post: path });
export const tagAddress = (tag) => pageAddress({ tag: tagListPath(tag) });
export const classAddress = (classPath) => pageAddress({ class: classListPath(classPath) });

// Classes / main / sub / ...: each part links to its class list; on a class list's own page
// (`current`) the last part is that page and not a link.
export function classTrail(parts, current = false) {
  if (parts.length === 0) return null;
  return el('nav', { class: 'trail', 'aria-label': t('classPathLabel') },
    el('a', { href: '?do=class' }, t('navClasses')),
    parts.map((part, i) => [' / ', current && i === parts.length - 1 ? el('span', {}, part)
      : el('a', { href: classAddress(parts.slice(0, i + 1).join('/')) }, part)]));
}

export function tagLinks(tags) {
  if (tags.length === 0) return null;
  return el('ul', { class: 'tags', 'aria-label': t('tagsLabel') },
    tags.map((tag) => el('li', {}, tag.includes('/') ? valueElement('span', { class: 'tag' }, tag)
      : valueElement('a', { class: 'tag', href: tagAddress(tag) }, tag))));
}

// The date and update time of a post, labelled, for a list item or the post's own header.
export function postTimes(date, update) {
  return el('p', { class: 'post-meta' },
    date ? el('span', { class: 'date' }, t('dated', valueElement('time', {}, date))) : null,
    update ? el('span', { class: 'update' }, t('updated', el('time', {}, update))) : null);
}

function postSummary(item, level) {
  return el('li', { class: 'post-item' },
    el(level, { class: 'post-title' }, valueElement('a', { href: postAddress(item.path) }, item.title || item.path)),
    postTimes(item.date, item.update),
    tagLinks(item.tags));
}

// `level` is the heading element of each title, one below the heading the list stands under.
export function postList(items, level = 'h2') {
  return el('ol', { class: 'post-list' }, items.map((item) => postSummary(item, level)));
}

// Previous and next links for a list of `count` items shown PAGE_SIZE at a time; a count of null
// is a list whose end is not known yet, with more items after this page.
export function pager(query, page, count) {
  const pages = count === null ? null : Math.max(1, Math.ceil(count / PAGE_SIZE));
  const link = (target, rel, label) => el('a', { href: pageAddress({ ...query, page: target === 1 ? '' : target }), rel }, label);
  return el('nav', { class: 'pager', 'aria-label': t('pagerLabel') },
    page > 1 ? link(page - 1, 'prev', t('pagerPrevious')) : el('span', { class: 'pager-gap' }),
    el('span', { class: 'pager-position' }, pages === null ? t('pagerPositionOpen', page) : t('pagerPosition', page, pages)),
    pages === null || page < pages ? link(page + 1, 'next', t('pagerNext')) : el('span', { class: 'pager-gap' }));
}

export function heading(text, ...extra) {
  return el('header', { class: 'page-header' }, el('h1', { tabindex: '-1' }, text), ...extra);
}

// `key` names the count's string in the language tables (postCount, tagCount, ...).
export function countLine(count, key) {
  return el('p', { class: 'count' }, t(key, count));
}

export function notFound() {
  return [heading(t('notFoundTitle')), el('p', { class: 'notice' }, t('notFoundText')),
    el('p', {}, el('a', { href: './' }, t('backToRecent')))];
}

export function notFoundPage() {
  return { title: t('notFoundTitle'), content: notFound() };
}

export function problem(error) {
  return [heading(t('problemHeading')), el('p', { class: 'notice' }, error.message)];
}

// The post list page shared by the home page, class lists and tag lists.
export function postListPage(title, listing, query, page, lede) {
  const firstShown = (page - 1) * PAGE_SIZE;
  const body = listing.count === 0 ? el('p', { class: 'notice' }, t('noPosts'))
    : firstShown >= listing.count ? el('p', { class: 'notice' }, t('pastTheEnd'))
    : postList(listing.items);
  return [heading(title, lede ?? null, countLine(listing.count, 'postCount')), body, pager(query, page, listing.count)];
}

const two = (n) => String(n).padStart(2, '0');

// Local time in the form the index files give update times, so a post page and a list agree.
export function timeText(date) {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// The Last-Modified time of a response as an update time text, or '' when it has none.
export function modifiedText(lastModified) {
  const date = lastModified ? new Date(lastModified) : null;
  return date && !Number.isNaN(date.getTime()) ? timeText(date) : '';
}

export function pageNumber(query) {
  const page = Number(query.page);
  return Number.isSafeInteger(page) && page >= 1 ? page : 1;
}
