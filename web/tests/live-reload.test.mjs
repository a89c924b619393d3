// Live reload: with mdindex-serve, a post edited on disk shows its new title in the open page,
// and moves to the head of the open recent list, within a few seconds and without a reload; an
// edited about.md, which needs no update, shows in the open about page the same way; twenty tabs
// of one browser all load and all redraw, over one event stream.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { retitlePost } from './support/fixtures.mjs';
import { NEEDS_SERVER, makeSite, openAddress, openRecordedPage, openSession, shownItems } from './support/harness.mjs';
import { encodePath } from './support/index-files.mjs';

describe('live reload', { skip: NEEDS_SERVER }, () => {
  let siteRoot, session, server, browser;
  before(async () => {
    siteRoot = makeSite();
    session = await openSession(siteRoot);
    ({ server, browser } = session);
  });
  after(() => session?.close());

  it('an edited post shows its new title in the open post page and recent list', async () => {
    const path = '_post/recipes/bread.md';
    const postTab = await openRecordedPage(browser);
    const homeTab = await openRecordedPage(browser);
    try {
      await openAddress(postTab.page, server.url, `?post=${encodePath(path)}`);
      await openAddress(homeTab.page, server.url, './');
      assert.equal(await postTab.page.textContent('main h1'), 'Bread');
      assert.notEqual((await shownItems(homeTab.page))[0].title, 'bread');
      // Marks the document: a full page reload would drop the mark.
      await postTab.page.evaluate(() => { window.kept = true; });
      // Lets the pages' event streams connect before the edit.
      await postTab.page.waitForTimeout(500);
      retitlePost(siteRoot, path, 'Sourdough bread');
      await postTab.page.waitForSelector('main h1:text-is("Sourdough bread")', { timeout: 10_000 });
      assert.equal(await postTab.page.evaluate(() => window.kept), true);
      assert.deepEqual(await postTab.page.$$eval('.post .tags a', (as) => as.map((a) => a.textContent)), ['edited']);
      await homeTab.page.waitForFunction(() => document.querySelector('.post-item .post-title a')?.textContent === 'bread',
        null, { timeout: 10_000 });
    } finally {
      await postTab.close();
      await homeTab.close();
    }
  });

  it('an edited about.md shows in the open about page without a reload', async () => {
    const tab = await openRecordedPage(browser);
    try {
      await openAddress(tab.page, server.url, '?do=about');
      await tab.page.evaluate(() => { window.kept = true; });
      await tab.page.waitForTimeout(500);
      writeFileSync(join(siteRoot, 'about.md'), '# About\n\nWritten while the page was open.\n');
      await tab.page.waitForSelector('main p:text-is("Written while the page was open.")', { timeout: 10_000 });
      assert.equal(await tab.page.evaluate(() => window.kept), true);
    } finally {
      await tab.close();
    }
  });

  it('twenty tabs of one browser all load, share one event stream and all redraw', async () => {
    const context = await browser.newContext();
    const streams = [];
    context.on('request', (request) => {
      if (new URL(request.url()).pathname === '/events') streams.push(request.url());
    });
    try {
      const pages = [];
      for (let i = 0; i < 20; ++i) {
        const page = await context.newPage();
        page.setDefaultTimeout(15_000);
        await openAddress(page, server.url, './');
        pages.push(page);
      }
      // Lets the leader's stream connect before the edit.
      await pages[0].waitForTimeout(500);
      assert.equal(streams.length, 1, 'event streams opened by twenty tabs');
      retitlePost(siteRoot, '_post/notes/writing.md', 'Writing, edited');
      for (const page of pages) {
        await page.waitForFunction(() => document.querySelector('.post-item .post-title a')?.textContent === 'writing',
          null, { timeout: 10_000 });
      }
      // The leader's tab goes: another takes the stream over.
      await pages.shift().close();
      // A second apart from the last edit, so the lists order the two.
      await pages[0].waitForTimeout(1100);
      assert.equal(streams.length, 2, 'a second stream once the first tab closed');
      retitlePost(siteRoot, '_post/recipes/bread.md', 'Bread, edited again');
      for (const page of pages) {
        await page.waitForFunction(() => document.querySelector('.post-item .post-title a')?.textContent === 'bread',
          null, { timeout: 10_000 });
      }
    } finally {
      await context.close();
    }
  });
});
