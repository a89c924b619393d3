// Exact search (?do=search&re=) through mdindex-serve's /search (hits, no hits, an invalid
// keyword), compared with what `mdindex search` finds; and the line a static host with neither
// the server nor the static search index shows instead.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { NEEDS_SERVER, launchBrowser, makeSite, openAddress, openRecordedPage, removeSite, runSearch, serveSite, settled, shownItems } from './support/harness.mjs';
import { addManyPosts } from './support/fixtures.mjs';
import { decodeXml, encodePath } from './support/index-files.mjs';

let siteRoot, browser, tab;

before(async () => {
  siteRoot = makeSite();
  browser = await launchBrowser();
  tab = await openRecordedPage(browser);
});

after(async () => {
  await tab?.close();
  await browser?.close();
  removeSite(siteRoot);
});

// The post paths `mdindex search KEYWORD` writes to search.xml, in its order.
function searchHits(keyword) {
  runSearch(siteRoot, keyword);
  return [...readFileSync(join(siteRoot, 'search.xml'), 'utf8').matchAll(/<item>([^<]*)<\/item>/g)].map(([, path]) => decodeXml(path));
}

describe('search with mdindex-serve', { skip: NEEDS_SERVER }, () => {
  let server;
  before(async () => { server = await serveSite(siteRoot); });
  after(async () => { await server?.close(); });

  it('a keyword typed in the search box, switched to exact, lists the posts mdindex search finds', async () => {
    await openAddress(tab.page, server.url, './');
    await tab.page.fill('#q', 'co[a-z]*ion\\|to');
    await tab.page.press('#q', 'Enter');
    await tab.page.waitForSelector('main:not([aria-busy]) h1:text-matches("^Search: ")');
    assert.equal(new URL(tab.page.url()).search, `?do=search&q=${encodeURIComponent('co[a-z]*ion\\|to')}`);
    await tab.page.click('.search-switch');
    await tab.page.waitForSelector('.search-results[data-state=done]');
    const address = new URL(tab.page.url()).searchParams;
    assert.deepEqual([...address], [['do', 'search'], ['re', 'co[a-z]*ion\\|to']]);
    const hits = searchHits('co[a-z]*ion\\|to');
    assert.ok(hits.length >= 2);
    const shown = await shownItems(tab.page);
    assert.deepEqual(shown.map(({ href }) => href), hits.map((path) => `?post=${encodePath(path)}`));
    // Each hit shows its title, date, update time and tags, read from the post itself.
    const setup = shown.find(({ title }) => title === 'setup');
    assert.deepEqual({ date: setup.date, tags: setup.tags }, { date: '2017-03-01', tags: ['linux', 'tools', 'build'] });
    assert.match(setup.update, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  });

  const cases = [
    { label: 'a plus sign stays a plus sign', keyword: 'c++ tools', notice: null },
    { label: 'no hits', keyword: 'no post says zyxwvu', notice: 'No post holds a line that matches this keyword.' },
    { label: 'an invalid keyword', keyword: '\\(unclosed', notice: 'This keyword is not a valid basic regular expression, so nothing matches it.' },
  ];
  for (const { label, keyword, notice } of cases) {
    it(`${label}: ${keyword}`, async () => {
      const asked = tab.record.requests.length;
      await openAddress(tab.page, server.url, `?do=search&re=${encodeURIComponent(keyword)}`);
      await tab.page.waitForSelector('.search-results[data-state=done]');
      // Asked for once, as the page's first module runs, and that answer read.
      const searches = tab.record.requests.slice(asked).filter((url) => new URL(url).pathname === '/search');
      assert.deepEqual(searches.map((url) => new URL(url).search), [`?q=${encodeURIComponent(keyword)}&from=0`]);
      assert.equal(await tab.page.textContent('main h1'), `Search: ${keyword}`);
      assert.equal(await tab.page.inputValue('#q'), keyword);
      const hits = searchHits(keyword);
      assert.deepEqual((await shownItems(tab.page)).map(({ href }) => href), hits.map((path) => `?post=${encodePath(path)}`));
      if (notice === null) assert.ok(hits.length > 0);
      else assert.equal(await tab.page.textContent('.search-notice'), notice);
    });
  }
});

describe('the pages of a search with many hits', { skip: NEEDS_SERVER }, () => {
  let manyRoot, server;
  before(async () => {
    manyRoot = makeSite((root) => addManyPosts(root, 130));
    server = await serveSite(manyRoot);
  });
  after(async () => {
    await server?.close();
    removeSite(manyRoot);
  });

  it('each page shows its twenty hits as found, and the last one the count', async () => {
    runSearch(manyRoot, '^Post [0-9]*[13579]\\.$');
    const hits = [...readFileSync(join(manyRoot, 'search.xml'), 'utf8').matchAll(/<item>([^<]*)<\/item>/g)].map(([, path]) => decodeXml(path));
    assert.equal(hits.length, 65);
    const address = `?do=search&re=${encodeURIComponent('^Post [0-9]*[13579]\\.$')}`;
    const shown = async () => (await shownItems(tab.page)).map(({ href }) => href);
    const expected = (page) => hits.slice((page - 1) * 20, page * 20).map((path) => `?post=${encodePath(path)}`);
    // The hits are drawn once the search has answered.
    const searched = () => tab.page.waitForSelector('.search-results[data-state=done]');
    await openAddress(tab.page, server.url, address);
    await searched();
    assert.deepEqual(await shown(), expected(1));
    assert.equal(await tab.page.textContent('main .count'), 'More than 20 hits');
    assert.equal(await tab.page.textContent('.pager-position'), 'Page 1');
    await tab.page.click('.pager a[rel="next"]');
    await settled(tab.page);
    await searched();
    assert.deepEqual(await shown(), expected(2));
    await openAddress(tab.page, server.url, `${address}&page=4`);
    await searched();
    assert.deepEqual(await shown(), expected(4));
    assert.equal(await tab.page.textContent('main .count'), '65 hits');
    assert.equal(await tab.page.textContent('.pager-position'), 'Page 4 of 4');
    assert.equal(await tab.page.locator('.pager a[rel="next"]').count(), 0);
    await openAddress(tab.page, server.url, `${address}&page=5`);
    await searched();
    assert.equal(await tab.page.textContent('.search-notice'), 'This page is past the end of the list.');
  });
});

describe('search on a static host', () => {
  let server;
  before(async () => { server = await serveSite(siteRoot, { static: true }); });
  after(async () => { await server?.close(); });

  it('says that search needs the index or mdindex-serve', async () => {
    await openAddress(tab.page, server.url, './');
    await tab.page.fill('#q', 'dmesg');
    await tab.page.press('#q', 'Enter');
    await settled(tab.page);
    await tab.page.waitForSelector('.search-results[data-state=done]');
    assert.equal(await tab.page.textContent('main .search-unavailable'),
      'Search needs the search index that mdindex-publish writes, or the mdindex-serve preview server; this host has neither.');
    assert.equal(await tab.page.locator('.post-item').count(), 0);
  });

  it('a keyword over 4 KB of UTF-8 is refused without asking the server', async () => {
    const keyword = '字'.repeat(1366);
    const asked = tab.record.requests.length;
    for (const mode of ['q', 're']) {
      await openAddress(tab.page, server.url, `?do=search&${mode}=${encodeURIComponent(keyword)}`);
      await tab.page.waitForSelector('.search-results[data-state=done]');
      assert.equal(await tab.page.textContent('.search-notice'), 'This keyword is longer than 4096 bytes, the most a search takes.');
    }
    assert.deepEqual(tab.record.requests.slice(asked).filter((url) => new URL(url).pathname === '/search'), []);
  });
});
