// A class, sub-class or tag list (?class=PATH, ?tag=PATH), titled with the class path or the tag.
import { isClassListPath, isTagListPath, readPostListPage } from './index-files.js';
import { t } from './strings.js';
import { PAGE_SIZE, classTrail, el, notFoundPage, pageNumber, postListPage } from './view.js';

// _post/notes/linux/mdfiles.xml -> ['notes', 'linux']
function classParts(path) {
  return path.slice('_post/'.length, -'/mdfiles.xml'.length).split('/');
}

// The list the address names, or null when its path is not one of a list.
function listPath(query) {
  if (query.class !== undefined) return isClassListPath(query.class) ? query.class : null;
  return isTagListPath(query.tag) ? query.tag : null;
}

export function read(query, { signal }) {
  const path = listPath(query);
  return path === null ? Promise.resolve(null) : readPostListPage(path, (pageNumber(query) - 1) * PAGE_SIZE, PAGE_SIZE, signal);
}

export async function render(query, { signal, data }) {
  const page = pageNumber(query);
  const listing = await (data ?? read(query, { signal }));
  if (listing === null) return notFoundPage();
  if (query.class !== undefined) {
    const parts = classParts(query.class);
    const title = parts.join('/');
    return { title, content: postListPage(title, listing, { class: query.class }, page, classTrail(parts, true)) };
  }
  const tag = query.tag.slice('_post/_tag/'.length, -'.xml'.length);
  const lede = el('nav', { class: 'trail', 'aria-label': t('tagsLabel') }, el('a', { href: '?do=tag' }, t('navTags')), ' / ', el('span', {}, tag));
  return { title: t('tagListTitle', tag), content: postListPage(t('tagListHeading', tag), listing, { tag: query.tag }, page, lede) };
}
