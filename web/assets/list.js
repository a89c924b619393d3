// A class, sub-class or tag list (?class=PATH, ?tag=PATH), titled with the class path or the tag.
import { isClassListPath, isTagListPath, readPostListPage } from './index-files.js';
import { t } from './strings.js';
import { PAGE_SIZE, classTrail, el, notFoundPage, pageNumber, postListPage } from './view.js';

// _post/notes/linux/mdfiles.xml -> ['notes', 'linux']
function classParts(path) {
  return path.slice('_post/'.length, -'/mdfiles.xml'.length).split('/');
}

export async function render(query, { signal }) {
  const page = pageNumber(query);
  const offset = (page - 1) * PAGE_SIZE;
  if (query.class !== undefined) {
    if (!isClassListPath(query.class)) return notFoundPage();
    const parts = classParts(query.class);
    const listing = await readPostListPage(query.class, offset, PAGE_SIZE, signal);
    const title = parts.join('/');
    return { title, content: postListPage(title, listing, { class: query.class }, page, classTrail(parts, true)) };
  }
  if (!isTagListPath(query.tag)) return notFoundPage();
  const tag = query.tag.slice('_post/_tag/'.length, -'.xml'.length);
  const listing = await readPostListPage(query.tag, offset, PAGE_SIZE, signal);
  const lede = el('nav', { class: 'trail', 'aria-label': t('tagsLabel') }, el('a', { href: '?do=tag' }, t('navTags')), ' / ', el('span', {}, tag));
  return { title: t('tagListTitle', tag), content: postListPage(t('tagListHeading', tag), listing, { tag: query.tag }, page, lede) };
}
