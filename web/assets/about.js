// The about page (?do=about): about.md in the site root rendered as a post is (heading links,
// highlighted code), or a short default page.
import { decorateCode } from './code.js';
import { anchorHeadings } from './headings.js';
import { IndexFileError, readPost } from './index-files.js';
import { markdownFragment } from './markdown.js';
import { t } from './strings.js';
import { el, heading } from './view.js';

export async function render(query, { signal, site }) {
  let text = null;
  try {
    text = (await readPost('about.md', signal)).text;
  } catch (error) {
    if (!(error instanceof IndexFileError)) throw error;
  }
  if (text === null) {
    const links = [['?do=class', 'byClass'], ['?do=tag', 'byTag'], ['?do=archive', 'byDate']].map(([href, key]) => el('a', { href }, t(key)));
    return {
      title: t('aboutTitle'),
      content: [heading(t('aboutTitle')), el('p', {}, t('aboutDefault', site.title || t('thisSite'), ...links))],
    };
  }
  const body = el('div', { class: 'post-body' }, markdownFragment(text, 'about.md'));
  anchorHeadings(body);
  await decorateCode(body);
  return { title: t('aboutTitle'), content: [el('article', { class: 'post' }, body)] };
}
