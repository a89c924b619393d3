// Search (?do=search&q=KEYWORD): the hits of mdindex-serve's /search, a page at a time, shown as
// soon as the server has found them; the count is shown once the search has come to its end
// within the page's read. The answer holds post paths only, so the posts of the page shown are
// read for their date and tags.
import { KEYWORD_LIMIT, SearchUnavailableError, readPost, readSearch } from './index-files.js';
import { fileTitle, readHeader } from './post.js';
import { t } from './strings.js';
import { PAGE_SIZE, countLine, el, heading, modifiedText, pageNumber, pager, postList } from './view.js';

const REFUSALS = {
  'invalid': () => t('keywordInvalid'),
  'too complex': () => t('keywordTooComplex'),
  'too long': () => t('keywordTooLong', KEYWORD_LIMIT),
};

async function describeHit(path, signal) {
  const item = { path, title: fileTitle(path), date: '', update: '', tags: [] };
  try {
    const post = await readPost(path, signal);
    const header = readHeader(post.text);
    return { ...item, date: header.date, tags: header.tags, update: modifiedText(post.lastModified) };
  } catch (error) {
    if (error.name === 'AbortError') throw error;
    return item;
  }
}

export async function render(query, { signal }) {
  const keyword = query.q ?? '';
  if (keyword === '') return { title: t('searchTitle'), content: [heading(t('searchTitle')), el('p', {}, t('searchHint'))] };
  const page = pageNumber(query);
  const offset = (page - 1) * PAGE_SIZE;
  let answer;
  try {
    answer = await readSearch(keyword, offset, PAGE_SIZE, signal);
  } catch (error) {
    if (!(error instanceof SearchUnavailableError)) throw error;
    return {
      title: t('searchTitle'),
      content: [heading(t('searchHeading', keyword)), el('p', { class: 'notice search-unavailable' }, t('searchUnavailable'))],
    };
  }
  const notice = REFUSALS[answer.refused]?.() ?? (answer.count === 0 ? t('noHits')
    : answer.hits.length === 0 ? t('pastTheEnd') : null);
  const items = await Promise.all(answer.hits.map((path) => describeHit(path, signal)));
  const count = answer.count === null ? countLine(offset + answer.hits.length, 'hitCountAtLeast')
    : countLine(answer.count, 'hitCount');
  return {
    title: t('searchHeading', keyword),
    content: [heading(t('searchHeading', keyword), count),
      notice ? el('p', { class: 'notice search-notice' }, notice) : postList(items),
      pager({ do: 'search', q: keyword }, page, answer.count)],
  };
}
