// Live reload: with mdindex-serve, a post edited on disk shows its new title in the open page,
// and moves to the head of the open recent list, within a few seconds and without a reload; an
// edited about.md, which needs no update, shows in the open about page the same way.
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
});
