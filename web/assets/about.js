// The about page (?do=about): about.md in the site root rendered, or a short default page.
import { IndexFileError, readPost } from './index-files.js';
import { markdownFragment } from './markdown.js';
import { el, heading } from './view.js';

export async function render(query, { signal, siteReady }) {
  let text = null;
  try {
    text = (await readPost('about.md', signal)).text;
  } catch (error) {
    if (!(error instanceof IndexFileError)) throw error;
  }
  if (text === null) {
    return {
      title: 'About',
      content: [heading('About'), el('p', {}, `${(await siteReady).title || 'This site'} is a collection of Markdown posts, listed by `,
        el('a', { href: '?do=class' }, 'class'), ', ', el('a', { href: '?do=tag' }, 'tag'), ' and ',
        el('a', { href: '?do=archive' }, 'date'), '.')],
    };
  }
  return { title: 'About', content: [el('article', { class: 'post' }, el('div', { class: 'post-body' }, markdownFragment(text, 'about.md')))] };
}
