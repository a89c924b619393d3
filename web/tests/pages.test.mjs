// Each page kind on the example site (with a CJK class and a root about.md added), compared with
// the index files it reads; and every address of the site map opened.
import assert from 'node:assert/strict';
import { renameSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { CJK_PICTURE, CJK_POST, addReaderPosts } from './support/fixtures.mjs';
import { makeSite, openAddress, openRecordedPage, openSession, shownItems } from './support/harness.mjs';
import { encodePath, readClasses, readPostList, readSitemapLocations, readTags } from './support/index-files.mjs';

let siteRoot, session, server, browser, tab;

before(async () => {
  siteRoot = makeSite(addReaderPosts);
  session = await openSession(siteRoot, { tab: true });
  ({ server, browser, tab } = session);
});

after(() => session?.close());

const expectedItems = (items) => items.map((item) => ({
  title: item.title, href: `?post=${encodePath(item.path)}`, date: item.date, update: item.update, tags: item.tags,
}));

const heading = () => tab.page.textContent('main h1');

describe('each page kind', () => {
  it('home page lists the head of _post/mdfiles.xml with its count', async () => {
    await openAddress(tab.page, server.url, './');
    const list = readPostList(siteRoot, '_post/mdfiles.xml');
    assert.deepEqual(await shownItems(tab.page), expectedItems(list.items.slice(0, 20)));
    assert.equal(await tab.page.textContent('main .count'), `${list.count} posts`);
    assert.equal(await heading(), 'Recent posts');
    assert.equal(await tab.page.textContent('#site-title'), 'An example site');
    assert.equal(await tab.page.title(), 'An example site');
    assert.equal(await tab.page.getAttribute('html', 'lang'), 'en-GB');
  });

  it('class page links every main and sub class to its list', async () => {
    await openAddress(tab.page, server.url, '?do=class');
    const links = await tab.page.$$eval('.class-tree a', (as) => as.map((a) => a.getAttribute('href')));
    const expected = readClasses(siteRoot).flatMap(({ main, subs }) =>
      [main, ...subs.map((sub) => `${main}/${sub}`)].map((path) => `?class=${encodePath(`_post/${path}/mdfiles.xml`)}`));
    assert.deepEqual(links, expected);
    assert.deepEqual(await tab.page.$$eval('.class-tree > li > a', (as) => as.map((a) => a.textContent)),
      readClasses(siteRoot).map(({ main }) => main));
    // linux/kernel hangs below linux, and shows its last part only.
    assert.equal(await tab.page.textContent('.class-tree li li li > a[href$="kernel/mdfiles.xml"]'), 'kernel');
  });

  it('tag page shows every tag with its count, the most used the largest', async () => {
    await openAddress(tab.page, server.url, '?do=tag');
    const shown = await tab.page.$$eval('.tag-cloud li', (lis) => lis.map((li) => ({
      tag: li.querySelector('.tag-name').textContent, count: li.querySelector('.tag-count').textContent,
      href: li.querySelector('a')?.getAttribute('href'), size: li.className,
    })));
    const tags = readTags(siteRoot);
    const largest = Math.max(...tags.map(({ count }) => count));
    assert.deepEqual(shown.map(({ tag, count, href }) => ({ tag, count, href })),
      tags.map(({ tag, count }) => ({ tag, count: `(${count})`, href: `?tag=${encodePath(`_post/_tag/${tag}.xml`)}` })));
    assert.equal(shown.find(({ tag }) => tag === 'tools').size, 'tag-size-5');
    assert.equal(largest, 3);
    assert.equal(shown.find(({ tag }) => tag === 'c++').size, 'tag-size-1');
  });

  it('archive page lists _post/archive.xml grouped by year and month', async () => {
    await openAddress(tab.page, server.url, '?do=archive');
    const list = readPostList(siteRoot, '_post/archive.xml');
    assert.deepEqual(await shownItems(tab.page), expectedItems(list.items));
    const years = [...new Set(list.items.map(({ date }) => date.slice(0, 4)))];
    assert.deepEqual(await tab.page.$$eval('.archive-year > h2', (hs) => hs.map((h) => h.textContent)), years);
    assert.equal(await tab.page.textContent('.archive-year:has(h3:text("September 2021")) .post-title'), 'templates & traits');
  });

  it('about page renders about.md of the site root', async () => {
    await openAddress(tab.page, server.url, '?do=about');
    assert.equal(await heading(), 'About this site');
    assert.equal(await tab.page.textContent('.post-body em'), 'building');
    assert.equal(await tab.page.getAttribute('.post-body a', 'href'), 'https://commonmark.org/');
  });

  it('about page without about.md is a short default page that links the lists', async () => {
    const about = join(siteRoot, 'about.md');
    renameSync(about, `${about}.away`);
    try {
      await openAddress(tab.page, server.url, '?do=about');
      assert.equal(await heading(), 'About');
      assert.match(await tab.page.textContent('main p'), /^An example site is a collection of Markdown posts/);
      assert.deepEqual(await tab.page.$$eval('main p a', (as) => as.map((a) => a.getAttribute('href'))), ['?do=class', '?do=tag', '?do=archive']);
    } finally {
      renameSync(`${about}.away`, about);
    }
  });

  it('a class list is titled with its class path and lists its file', async () => {
    await openAddress(tab.page, server.url, `?class=${encodePath('_post/随笔/春天/mdfiles.xml')}`);
    assert.equal(await heading(), '随笔/春天');
    assert.equal(await tab.page.textContent('.page-header .trail'), 'Classes / 随笔 / 春天');
    assert.deepEqual(await tab.page.$$eval('.page-header .trail a', (as) => as.map((a) => a.getAttribute('href'))),
      ['?do=class', `?class=${encodePath('_post/随笔/mdfiles.xml')}`]);
    assert.deepEqual(await shownItems(tab.page), expectedItems(readPostList(siteRoot, '_post/随笔/春天/mdfiles.xml').items));
    assert.deepEqual(await shownItems(tab.page), [{
      title: '花 <开> 了', href: `?post=${encodePath(CJK_POST)}`, date: '2024-04-01', update: (await shownItems(tab.page))[0].update, tags: ['中文', '季节'],
    }]);
  });

  it('a tag list is titled with its tag, "&" in titles and "+" in the tag intact', async () => {
    await openAddress(tab.page, server.url, '?tag=_post/_tag/c%2B%2B.xml');
    assert.equal(await heading(), 'Tag: c++');
    assert.deepEqual(await shownItems(tab.page), expectedItems(readPostList(siteRoot, '_post/_tag/c++.xml').items));
    assert.equal((await shownItems(tab.page))[0].title, 'templates & traits');
  });

  it('a post shows its rendered Markdown, date, tags and class path, all linked', async () => {
    await openAddress(tab.page, server.url, `?post=${encodePath(CJK_POST)}`);
    assert.equal(await heading(), '花开了');
    assert.equal(await tab.page.textContent('.post .date time'), '2024-04-01');
    const listed = readPostList(siteRoot, '_post/mdfiles.xml').items.find(({ path }) => path === CJK_POST);
    assert.equal(await tab.page.textContent('.post .update time'), listed.update);
    assert.deepEqual(await tab.page.$$eval('.post .tags a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
      [['中文', `?tag=${encodePath('_post/_tag/中文.xml')}`], ['季节', `?tag=${encodePath('_post/_tag/季节.xml')}`]]);
    assert.deepEqual(await tab.page.$$eval('.post .trail a', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
      [['Classes', '?do=class'], ['随笔', `?class=${encodePath('_post/随笔/mdfiles.xml')}`],
        ['春天', `?class=${encodePath('_post/随笔/春天/mdfiles.xml')}`]]);
    assert.equal(await tab.page.textContent('.post-body strong'), '花');
    assert.equal(await tab.page.$$eval('.post-body li', (lis) => lis.length), 2);
    // Relative references are read from the post's folder: a picture loads from there, a link to
    // another post opens it in the front end.
    assert.equal(await tab.page.getAttribute('.post-body img', 'src'), encodePath(CJK_PICTURE));
    await tab.page.waitForFunction(() => document.querySelector('.post-body img').naturalWidth === 96);
    assert.equal(await tab.page.getAttribute('.post-body a', 'href'), `?post=${encodePath('_post/recipes/bread.md')}`);
    // The header lines are shown as the title and the meta line, not again in the body.
    assert.equal(await tab.page.$$eval('.post-body h1, .post-body blockquote', (found) => found.length), 0);
  });

  it('following links moves between pages in place, and back returns', async () => {
    await openAddress(tab.page, server.url, './');
    await tab.page.click('#site-nav a[data-page="tag"]');
    await tab.page.waitForSelector('main:not([aria-busy]) .tag-cloud');
    await tab.page.click('.tag-cloud a[href*="linux"]');
    await tab.page.waitForSelector('main:not([aria-busy]) h1:text("Tag: linux")');
    assert.equal(await tab.page.evaluate(() => document.activeElement.tagName), 'H1');
    await tab.page.goBack();
    await tab.page.waitForSelector('main:not([aria-busy]) .tag-cloud');
    assert.equal(await tab.page.getAttribute('#site-nav a[data-page="tag"]', 'aria-current'), 'page');
  });

  it('a phone-width page has no sideways scrolling', async () => {
    const phone = await openRecordedPage(browser, { viewport: { width: 360, height: 740 } });
    try {
      await openAddress(phone.page, server.url, './');
      assert.ok(await phone.page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    } finally {
      await phone.close();
    }
  });
});

describe('the site map', () => {
  it('every loc opens a page that shows what its index lists', async () => {
    const site = 'https://blog.example.org/';
    const locations = readSitemapLocations(siteRoot);
    assert.ok(locations.length >= 17);
    for (const loc of locations) {
      assert.ok(loc.startsWith(site), loc);
      const query = loc.slice(site.length);
      await openAddress(tab.page, server.url, query || './');
      const params = new URLSearchParams(query);
      const list = params.get('class') ?? params.get('tag');
      if (list !== null) {
        assert.deepEqual(await shownItems(tab.page), expectedItems(readPostList(siteRoot, list).items.slice(0, 20)), loc);
      } else if (query === '' ) {
        assert.deepEqual(await shownItems(tab.page), expectedItems(readPostList(siteRoot, '_post/mdfiles.xml').items.slice(0, 20)), loc);
      } else {
        const kind = params.get('do');
        const counts = { class: readClasses(siteRoot).length, tag: readTags(siteRoot).length };
        if (kind in counts) assert.equal(await tab.page.locator(kind === 'class' ? '.class-tree > li' : '.tag-cloud li').count(), counts[kind], loc);
        else if (kind === 'archive') assert.equal((await shownItems(tab.page)).length, readPostList(siteRoot, '_post/archive.xml').count, loc);
        else assert.equal(await heading(), 'About this site', loc);
      }
      assert.notEqual(await heading(), 'Not found', loc);
    }
  });

  it('no page threw or logged an error', () => {
    // The 404s the pages expect: /events of a static host, and about.md while it was away.
    const expected = (path) => (server.kind === 'static' && path === '/events') || path === '/about.md';
    const errors = tab.record.consoleErrors.filter(({ url }) => !expected(new URL(url).pathname));
    assert.deepEqual(errors, []);
    assert.deepEqual(tab.record.pageErrors, []);
  });
});
