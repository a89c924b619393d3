// Paging through a list of 10,000 posts: each page shows its twenty items of the file, in order,
// by the pager links, the arrow keys and a typed address; and the read of a list stops at the
// page shown. Served by mdindex-serve, every page is read as the byte range of its lines, and equals
// the page streamed.
import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { addManyPosts } from './support/fixtures.mjs';
import { NEEDS_SERVER, makeSite, openAddress, openRecordedPage, openSession, serveSite, settled, shownItems } from './support/harness.mjs';
import { encodePath, readPostList } from './support/index-files.mjs';

const POSTS = 10_000;
let siteRoot, session, server, browser, tab, recent, many;

before(async () => {
  siteRoot = makeSite((root) => addManyPosts(root, POSTS));
  recent = readPostList(siteRoot, '_post/mdfiles.xml');
  many = readPostList(siteRoot, '_post/many/mdfiles.xml');
  session = await openSession(siteRoot, { tab: true });
  ({ server, browser, tab } = session);
});

after(() => session?.close());

// The item lines the last 16 KB of a list hold whole, as the front end reads the last pages.
function itemsInTail(path) {
  const bytes = readFileSync(join(siteRoot, path));
  const lines = bytes.subarray(Math.max(0, bytes.length - 16 * 1024)).toString('latin1').split('\n');
  if (bytes.length > 16 * 1024) lines.shift();
  return lines.filter((line) => line.startsWith('\t\t<item ')).length;
}

const hrefsOf = (items) => items.map(({ path }) => `?post=${encodePath(path)}`);
const shownHrefs = async () => (await shownItems(tab.page)).map(({ href }) => href);
const position = () => tab.page.textContent('.pager-position');

describe('a list of 10,000 posts', () => {
  it('next and previous step through the recent list twenty at a time', async () => {
    assert.equal(many.count, POSTS);
    const pages = Math.ceil(recent.count / 20);
    await openAddress(tab.page, server.url, './');
    assert.deepEqual(await shownHrefs(), hrefsOf(recent.items.slice(0, 20)));
    assert.equal(await position(), `Page 1 of ${pages}`);
    assert.equal(await tab.page.locator('.pager a[rel="prev"]').count(), 0);
    await tab.page.click('.pager a[rel="next"]');
    await settled(tab.page);
    assert.deepEqual(await shownHrefs(), hrefsOf(recent.items.slice(20, 40)));
    await tab.page.keyboard.press('ArrowRight');
    await settled(tab.page);
    assert.deepEqual(await shownHrefs(), hrefsOf(recent.items.slice(40, 60)));
    assert.equal(new URL(tab.page.url()).search, '?page=3');
    await tab.page.keyboard.press('ArrowLeft');
    await settled(tab.page);
    assert.equal(await position(), `Page 2 of ${pages}`);
  });

  it('a page deep in a class list, the last page and a page past the end', async () => {
    const list = `?class=${encodePath('_post/many/mdfiles.xml')}`;
    for (const page of [250, 500]) {
      await openAddress(tab.page, server.url, `${list}&page=${page}`);
      assert.deepEqual(await shownHrefs(), hrefsOf(many.items.slice((page - 1) * 20, page * 20)), `page ${page}`);
      assert.equal(await position(), `Page ${page} of 500`);
    }
    assert.equal(await tab.page.locator('.pager a[rel="next"]').count(), 0);
    await openAddress(tab.page, server.url, `${list}&page=501`);
    assert.equal(await tab.page.textContent('main .notice'), 'This page is past the end of the list.');
    await openAddress(tab.page, server.url, `${list}&page=-3`);
    assert.equal(await position(), 'Page 1 of 500');
  });

  it('the archive pages group each page by year and month', async () => {
    const archive = readPostList(siteRoot, '_post/archive.xml');
    await openAddress(tab.page, server.url, '?do=archive&page=2');
    assert.deepEqual(await shownHrefs(), hrefsOf(archive.items.slice(20, 40)));
    assert.deepEqual(await tab.page.$$eval('.archive-month > h3', (hs) => hs.map((h) => h.textContent)), ['January 2001']);
  });

  it('the first page reads the head of the list only, and drops the rest', async () => {
    const sent = {};
    const slowServer = await serveSite(siteRoot, { static: true, slow: ['/_post/mdfiles.xml'], sent });
    const slowTab = await openRecordedPage(browser);
    try {
      await openAddress(slowTab.page, slowServer.url, './');
      assert.deepEqual((await shownItems(slowTab.page)).map(({ href }) => href), hrefsOf(recent.items.slice(0, 20)));
      const size = statSync(join(siteRoot, '_post/mdfiles.xml')).size;
      // Sent at 16 KB per 50 ms, the whole list would take about 4 s, and a reader that went on
      // would have had 20 chunks a second later; the page shows after the first chunk and
      // cancels, so the server stops within a few.
      await slowTab.page.waitForTimeout(1000);
      assert.ok(size > 64 * 16 * 1024);
      assert.ok(sent['/_post/mdfiles.xml'] <= 8 * 16 * 1024, `${sent['/_post/mdfiles.xml']} of ${size} bytes sent`);
    } finally {
      await slowTab.close();
      await slowServer.close();
    }
  });

  it('every page read by its byte range equals the page streamed', { skip: NEEDS_SERVER }, async () => {
    const lists = ['_post/mdfiles.xml', '_post/archive.xml', '_post/many/mdfiles.xml', '_post/_tag/t3.xml'];
    const ranged = [];
    const onResponse = (response) => { if (response.status() === 206) ranged.push(response.url()); };
    await openAddress(tab.page, server.url, './');
    tab.page.on('response', onResponse);
    try {
      const report = await tab.page.evaluate(async (paths) => {
        const files = await import('./assets/index-files.js');
        const out = [];
        for (const path of paths) {
          // The whole list streamed once; each page streamed must be its slice.
          const whole = await files.readPostListPageStreamed(path, 0, Infinity);
          const pages = Math.ceil(whole.count / 20) + 1; // and the page past the end
          let differing = [];
          for (let page = 0; page < pages; ++page) {
            const got = await files.readPostListPage(path, page * 20, 20);
            const expected = { count: whole.count, items: whole.items.slice(page * 20, page * 20 + 20) };
            if (JSON.stringify(got) !== JSON.stringify(expected)) differing.push(page + 1);
          }
          for (const page of [0, Math.floor(pages / 3), pages - 2]) {
            const streamed = await files.readPostListPageStreamed(path, page * 20, 20);
            const got = await files.readPostListPage(path, page * 20, 20);
            if (JSON.stringify(got) !== JSON.stringify(streamed)) differing.push(`streamed ${page + 1}`);
          }
          out.push({ path, count: whole.count, pages, differing });
        }
        return out;
      }, lists);
      for (const { path, count, pages, differing } of report) {
        assert.ok(count > 1000, `${path}: ${count} items`);
        assert.deepEqual(differing, [], `${path}: pages differing of ${pages}`);
        // A page of the head: its range. Past the head: the list's tail beside the offsets, and the
        // page's range unless the tail holds the page (the last ones) or it is past the end.
        const inTail = itemsInTail(path);
        assert.ok(inTail >= 20 && inTail < count - 200, `${path}: ${inTail} items in the tail`);
        const readsFor = (page) => (page * 20 + 20 <= 200 ? 1 : page * 20 >= count - inTail ? 1 : 2);
        const calls = [...Array(pages).keys(), 0, Math.floor(pages / 3), pages - 2];
        const expected = calls.reduce((sum, page) => sum + readsFor(page), 0);
        const rangedReads = ranged.filter((url) => url.endsWith(encodePath(path))).length;
        assert.equal(rangedReads, expected, `${path}: pages read by range`);
      }
    } finally {
      tab.page.off('response', onResponse);
    }
  });
});

// The first pages are read from the list's first 64 KB; with dates of 2 KB the head holds the
// first page only, and the later pages of the head come from the offsets and a range instead.
describe('a list whose head holds one page', { skip: NEEDS_SERVER }, () => {
  let longSession;
  before(async () => {
    const root = makeSite((site) => {
      for (let i = 0; i < 120; ++i) {
        const name = `long-${String(i).padStart(3, '0')}`;
        writeFileSync(join(site, `_post/${name}.md`), `# ${name}\n> 2002-02-02 ${'w'.repeat(2000)}\n> long\n\nPost ${i}.\n`);
      }
    });
    longSession = await openSession(root, { tab: true });
  });
  after(() => longSession?.close());

  it('every page of the head equals the page streamed, read by the head or by the offsets', async () => {
    const { server: longServer, tab: longTab } = longSession;
    const asked = [];
    const onRequest = (request) => asked.push(new URL(request.url()).pathname);
    await openAddress(longTab.page, longServer.url, './');
    longTab.page.on('request', onRequest);
    try {
      const differing = await longTab.page.evaluate(async () => {
        const files = await import('./assets/index-files.js');
        const whole = await files.readPostListPageStreamed('_post/mdfiles.xml', 0, Infinity);
        const out = [];
        for (let page = 0; page < 10; ++page) {
          const got = await files.readPostListPage('_post/mdfiles.xml', page * 20, 20);
          if (JSON.stringify(got) !== JSON.stringify({ count: whole.count, items: whole.items.slice(page * 20, page * 20 + 20) })) out.push(page + 1);
        }
        return whole.count > 120 && out;
      });
      assert.deepEqual(differing, []);
      assert.ok(asked.includes('/list-offsets/_post/mdfiles.xml.offsets'), 'the offsets were asked for');
    } finally {
      longTab.page.off('request', onRequest);
    }
  });
});
