// One post (?post=PATH): its Markdown rendered, with its date, tags and class path. The date and
// tags come from the post's own three-line header, read as the update reads it, so the post needs
// no look-up in a list that may hold a million items.
import { isPostPath, readPost } from './index-files.js';
import { markdownFragment } from './markdown.js';
import { classTrail, el, heading, modifiedText, notFoundPage, postTimes, tagLinks } from './view.js';

// The header: "# TITLE", "> DATE", "> TAGS" on the first three lines, the tags split at spaces
// and commas; `used` is how many lines of it were found, which the body then leaves out.
export function readHeader(text) {
  const lines = text.split('\n', 4);
  const header = { heading: '', date: '', tags: [], used: 0 };
  if (lines.length < 2 || !lines[0].startsWith('# ')) return header;
  header.heading = lines[0].slice(2).trim();
  header.used = 1;
  if (!lines[1].startsWith('> ')) return header;
  header.date = lines[1].slice(2).trim();
  header.used = 2;
  if (lines.length < 3 || !lines[2].startsWith('> ')) return header;
  header.tags = lines[2].slice(2).split(/[ ,]/).map((tag) => tag.trim()).filter((tag) => tag !== '');
  header.used = 3;
  return header;
}

function bodyOf(text, used) {
  let start = 0;
  for (let i = 0; i < used; ++i) start = text.indexOf('\n', start) + 1;
  return text.slice(start);
}

export function fileTitle(path) {
  return path.slice(path.lastIndexOf('/') + 1, -'.md'.length);
}

export async function render(query, { signal }) {
  if (!isPostPath(query.post)) return notFoundPage();
  const post = await readPost(query.post, signal);
  const header = readHeader(post.text);
  const title = header.heading || fileTitle(query.post);
  const updated = modifiedText(post.lastModified);
  const article = el('article', { class: 'post' },
    heading(title, classTrail(query.post.split('/').slice(1, -1)), postTimes(header.date, updated), tagLinks(header.tags)),
    el('div', { class: 'post-body' }, markdownFragment(bodyOf(post.text, header.used), query.post)));
  return { title, content: [article] };
}
