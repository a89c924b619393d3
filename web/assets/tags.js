// The tag index (?do=tag) from _post/tag.xml: every tag with its count, sized by the count.
import { readTagIndex } from './index-files.js';
import { t } from './strings.js';
import { countLine, el, heading, tagAddress } from './view.js';

const SIZE_STEPS = 5;

// Sizes on a log scale, so one very common tag does not make all others look the same.
function sizeClass(count, largest) {
  if (largest <= 1) return 'tag-size-1';
  return `tag-size-${1 + Math.round((SIZE_STEPS - 1) * Math.log(count) / Math.log(largest))}`;
}

export async function render(query, { signal }) {
  const tags = await readTagIndex(signal);
  const largest = Math.max(1, ...tags.map(({ count }) => count));
  const cloud = el('ul', { class: 'tag-cloud' }, tags.map(({ tag, count }) => {
    const label = [el('span', { class: 'tag-name' }, tag), ' ', el('span', { class: 'tag-count' }, t('bracketedCount', count))];
    // A tag holding "/" has no list file of its own.
    return el('li', { class: sizeClass(count, largest) },
      tag.includes('/') || tag === '' ? el('span', {}, label) : el('a', { href: tagAddress(tag) }, label));
  }));
  return {
    title: t('tagsTitle'),
    content: [heading(t('tagsTitle'), countLine(tags.length, 'tagCount')), tags.length === 0 ? el('p', { class: 'notice' }, t('noTags')) : cloud],
  };
}
