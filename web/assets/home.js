// The home page: the most recently updated posts, from the head of _post/mdfiles.xml.
import { readPostListPage } from './index-files.js';
import { t } from './strings.js';
import { PAGE_SIZE, pageNumber, postListPage } from './view.js';

export async function render(query, { signal }) {
  const page = pageNumber(query);
  const listing = await readPostListPage('_post/mdfiles.xml', (page - 1) * PAGE_SIZE, PAGE_SIZE, signal);
  return { title: '', content: postListPage(t('recentPosts'), listing, {}, page) };
}
