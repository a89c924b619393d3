// The home page: the most recently updated posts, from the head of _post/mdfiles.xml.
import { readPostListPage } from './index-files.js';
import { t } from './strings.js';
import { PAGE_SIZE, pageNumber, postListPage } from './view.js';

export function read(query, { signal }) {
  return readPostListPage('_post/mdfiles.xml', (pageNumber(query) - 1) * PAGE_SIZE, PAGE_SIZE, signal);
}

export async function render(query, { signal, data }) {
  const page = pageNumber(query);
  const listing = await (data ?? read(query, { signal }));
  return { title: '', content: postListPage(t('recentPosts'), listing, {}, page) };
}
