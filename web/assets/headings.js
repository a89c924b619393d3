// The headings of a rendered post: each h2-h4 gets a stable id made from its text (letters and
// digits of any script kept, so CJK headings get readable ids) and a link to itself, and a post
// with three or more of them gets a table of contents.
import { t } from './strings.js';
import { el } from './view.js';

const CONTENTS_FROM = 3;

// "Build & run 步骤" -> "build-run-步骤": what a reader would type, the same on every load.
export function slugOf(text) {
  const slug = text.normalize('NFC').toLowerCase().replace(/[^\p{L}\p{M}\p{N}\s_-]+/gu, '')
    .trim().replace(/[\s-]+/g, '-');
  return slug === '' ? 'section' : slug;
}

// Ids already in the document outside <main> (the page's own shell), which a heading must not take.
function shellIds() {
  const main = document.getElementById('content');
  return [...document.querySelectorAll('[id]')].filter((node) => !main?.contains(node)).map((node) => node.id);
}

// Gives the headings of `body` their ids and links; returns them as { id, text, level }.
export function anchorHeadings(body) {
  const taken = new Set(shellIds());
  const found = [];
  for (const node of body.querySelectorAll('h2, h3, h4')) {
    const text = node.textContent;
    const base = slugOf(text);
    let id = base;
    for (let n = 2; taken.has(id); ++n) id = `${base}-${n}`;
    taken.add(id);
    node.id = id;
    node.append(el('a', { class: 'heading-link', href: `#${encodeURIComponent(id)}`, 'aria-label': t('headingLink', text) }));
    found.push({ id, text, level: Number(node.tagName.slice(1)) });
  }
  return found;
}

export function tableOfContents(headings) {
  if (headings.length < CONTENTS_FROM) return null;
  return el('nav', { class: 'toc', 'aria-label': t('tocTitle') },
    el('p', { class: 'toc-title' }, t('tocTitle')),
    el('ol', {}, headings.map(({ id, text, level }) => el('li', { class: `toc-level-${level}` },
      el('a', { href: `#${encodeURIComponent(id)}` }, text)))));
}
