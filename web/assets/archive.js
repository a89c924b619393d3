// The archive (?do=archive): _post/archive.xml, newest date first, grouped by year and month.
import { readPostListPage } from './index-files.js';
import { t } from './strings.js';
import { PAGE_SIZE, countLine, el, heading, pageNumber, pager, postList } from './view.js';

// Dates are free text; only a leading YYYY-MM is read as a month.
function monthOf(date) {
  const match = /^(\d{4})-(\d{2})/.exec(date);
  const month = match ? Number(match[2]) : 0;
  if (!match || month < 1 || month > 12) return { key: 'undated', year: t('otherDates'), label: null };
  return { key: `${match[1]}-${match[2]}`, year: match[1], label: t('month', Number(match[1]), month) };
}

function groupByMonth(items) {
  const years = [];
  for (const item of items) {
    const month = monthOf(item.date);
    let year = years.at(-1);
    if (!year || year.name !== month.year) years.push(year = { name: month.year, months: [] });
    let group = year.months.at(-1);
    if (!group || group.key !== month.key) year.months.push(group = { key: month.key, label: month.label, items: [] });
    group.items.push(item);
  }
  return years;
}

export function read(query, { signal }) {
  return readPostListPage('_post/archive.xml', (pageNumber(query) - 1) * PAGE_SIZE, PAGE_SIZE, signal);
}

export async function render(query, { signal, data }) {
  const page = pageNumber(query);
  const listing = await (data ?? read(query, { signal }));
  const years = groupByMonth(listing.items).map((year) => el('section', { class: 'archive-year' },
    el('h2', {}, year.name),
    year.months.map((month) => el('section', { class: 'archive-month' },
      month.label ? el('h3', {}, month.label) : null, postList(month.items, month.label ? 'h4' : 'h3')))));
  return {
    title: t('archiveTitle'),
    content: [heading(t('archiveTitle'), countLine(listing.count, 'postCount')),
      listing.count === 0 ? el('p', { class: 'notice' }, t('noPosts')) : years,
      pager({ do: 'archive' }, page, listing.count)],
  };
}
