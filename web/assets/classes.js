// The class tree (?do=class) from _post/class.xml: every main class and sub class links to its
// list, with the count of posts below it; a class with none (a folder of images) is shown muted.
import { classListPath, readClassIndex, readListCount } from './index-files.js';
import { t } from './strings.js';
import { classAddress, countLine, el, heading } from './view.js';

// How many class lists are read at once for their counts.
const COUNTS_AT_ONCE = 6;

// Sub classes come as a flat list of paths, a folder before the folders inside it; each one is
// hung below the longest listed path that is a prefix of it.
function subTree(main, subs, classLink) {
  const children = new Map([['', []]]);
  for (const sub of subs) {
    let parent = sub;
    do parent = parent.includes('/') ? parent.slice(0, parent.lastIndexOf('/')) : '';
    while (parent !== '' && !children.has(parent));
    children.get(parent).push(sub);
    children.set(sub, []);
  }
  const branch = (path) => {
    const below = children.get(path);
    if (below.length === 0) return null;
    return el('ul', {}, below.map((sub) => el('li', {},
      classLink(`${main}/${sub}`, sub.slice(path === '' ? 0 : path.length + 1)), branch(sub))));
  };
  return branch('');
}

// Each class list gives its count from its first lines; the tree is busy until all have come.
async function showCounts(tree, links, signal) {
  let next = 0;
  const countNext = async () => {
    while (next < links.length) {
      const { link, classPath } = links[next++];
      let count;
      try {
        count = await readListCount(classListPath(classPath), signal);
      } catch (error) {
        if (error.name === 'AbortError') throw error;
        continue;
      }
      link.after(' ', el('span', { class: 'class-count' }, t('bracketedCount', count)));
      if (count === 0) {
        link.classList.add('class-empty');
        link.title = t('emptyClass');
      }
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(COUNTS_AT_ONCE, links.length) }, countNext));
    tree.removeAttribute('aria-busy');
  } catch {
    // Another page replaced this one.
  }
}

export async function render(query, { signal }) {
  const classes = await readClassIndex(signal);
  const links = [];
  const classLink = (classPath, label, attributes = {}) => {
    const link = el('a', { ...attributes, href: classAddress(classPath) }, label);
    links.push({ link, classPath });
    return link;
  };
  const tree = el('ul', { class: 'class-tree', 'aria-busy': 'true' }, classes.map(({ main, subs }) =>
    el('li', {}, classLink(main, main, { class: 'main-class' }), subTree(main, subs, classLink))));
  showCounts(tree, links, signal);
  return {
    title: t('classesTitle'),
    content: [heading(t('classesTitle'), countLine(classes.length, 'mainClassCount')),
      classes.length === 0 ? el('p', { class: 'notice' }, t('noClasses')) : tree],
  };
}
