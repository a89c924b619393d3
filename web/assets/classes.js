// The class tree (?do=class) from _post/class.xml: every main class and sub class links to its list.
import { readClassIndex } from './index-files.js';
import { t } from './strings.js';
import { classAddress, countLine, el, heading } from './view.js';

// Sub classes come as a flat list of paths, a folder before the folders inside it; each one is
// hung below the longest listed path that is a prefix of it.
function subTree(main, subs) {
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
      el('a', { href: classAddress(`${main}/${sub}`) }, sub.slice(path === '' ? 0 : path.length + 1)), branch(sub))));
  };
  return branch('');
}

export async function render(query, { signal }) {
  const classes = await readClassIndex(signal);
  const tree = el('ul', { class: 'class-tree' }, classes.map(({ main, subs }) =>
    el('li', {}, el('a', { class: 'main-class', href: classAddress(main) }, main), subTree(main, subs))));
  return {
    title: t('classesTitle'),
    content: [heading(t('classesTitle'), countLine(classes.length, 'mainClassCount')),
      classes.length === 0 ? el('p', { class: 'notice' }, t('noClasses')) : tree],
  };
}
