// One post (?post=PATH): its Markdown rendered, with its date, reading time, tags and class path,
// a table of contents, highlighted code, and its neighbours in its class list. The date and tags
// come from the post's own three-line header, read as the update reads it, so the post needs no
// look-up in a list that may hold a million items; the neighbours are read beside it and shown
// when they are found, without holding up the post.
import { fileTitle, readHeader } from './header.js';
import { isPostPath, neighbourListPath, readNeighbours, readPost } from './index-files.js';
import { t } from './strings.js';
import { classAddress, classTrail, el, heading, modifiedText, notFoundPage, postAddress, postTimes, tagLinks } from './view.js';

export { fileTitle, readHeader };

function bodyOf(text, used) {
  let start = 0;
  for (let i = 0; i < used; ++i) start = text.indexOf('\n', start) + 1;
  return text.slice(start);
}

// Reading speeds: CJK text is read by characters, about 400 a minute; other text by words,
// about 230 a minute.
const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu;
export function readingMinutes(text) {
  const characters = text.match(CJK)?.length ?? 0;
  const words = text.replace(CJK, ' ').split(/\s+/).filter((word) => /[\p{L}\p{N}]/u.test(word)).length;
  return Math.max(1, Math.round(characters / 400 + words / 230));
}

// The first paragraph as text, for the page's meta description.
const DESCRIPTION_LENGTH = 200;
function descriptionOf(body) {
  const text = (body.querySelector('p')?.textContent ?? '').replace(/\s+/g, ' ').trim();
  return text.length <= DESCRIPTION_LENGTH ? text : text.slice(0, DESCRIPTION_LENGTH - 1).trimEnd() + '…';
}

function neighbourLink(item, rel) {
  return el('a', { rel, href: postAddress(item.path), class: `neighbour neighbour-${rel}` },
    el('span', { class: 'neighbour-label' }, t(rel === 'prev' ? 'previousPost' : 'nextPost')),
    el('span', { class: 'neighbour-title' }, item.title || fileTitle(item.path)));
}

// "3 of 12 in notes/linux" with the links to the post before and after it; the nav is busy until
// the list is read, and leaves the page when the list does not hold the post.
function neighbours(postPath, signal) {
  const nav = el('nav', { class: 'post-neighbours', 'aria-label': t('neighboursLabel'), 'aria-busy': 'true' });
  const listPath = neighbourListPath(postPath);
  const classPath = postPath.split('/').slice(1, -1).join('/');
  readNeighbours(listPath, postPath, signal).then((found) => {
    if (found === null) {
      nav.remove();
      return;
    }
    const position = classPath === '' ? t('positionInSite', found.position, found.count)
      : t('positionInClass', found.position, found.count, el('a', { href: classAddress(classPath) }, classPath));
    nav.append(...[el('p', { class: 'post-position' }, position),
      found.before && neighbourLink(found.before, 'prev'), found.after && neighbourLink(found.after, 'next')].filter(Boolean));
    nav.removeAttribute('aria-busy');
  }, () => nav.remove());
  return nav;
}

export async function render(query, { signal }) {
  if (!isPostPath(query.post)) return notFoundPage();
  const around = neighbours(query.post, signal);
  // The renderer is imported while the post is fetched (and the search page, which reads headers
  // only, never loads it).
  const [post, { markdownFragment }, { decorateCode }, { anchorHeadings, tableOfContents }] = await Promise.all([
    readPost(query.post, signal), import('./markdown.js'), import('./code.js'), import('./headings.js')]);
  const header = readHeader(post.text);
  const title = header.heading || fileTitle(query.post);
  const body = el('div', { class: 'post-body' }, markdownFragment(bodyOf(post.text, header.used), query.post));
  const minutes = readingMinutes(body.textContent);
  const headings = anchorHeadings(body);
  await decorateCode(body);
  const meta = postTimes(header.date, modifiedText(post.lastModified));
  meta.append(el('span', { class: 'reading-time' }, t('readingTime', minutes)));
  const article = el('article', { class: 'post' },
    heading(title, classTrail(query.post.split('/').slice(1, -1)), meta, tagLinks(header.tags)),
    tableOfContents(headings), body, around);
  return { title, description: descriptionOf(body), content: [article] };
}
