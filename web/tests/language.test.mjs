// The interface in the site's language: a site whose config.xml says zh-CN gets the zh-CN table
// everywhere (shell, lists, pager, dates, messages) and <html lang>; one without <lang> gets English.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { addManyPosts } from './support/fixtures.mjs';
import { makeSite, openAddress, openRecordedPage, openSession } from './support/harness.mjs';
import { readClasses, readTags } from './support/index-files.mjs';

function setLanguage(siteRoot, lang) {
  writeFileSync(join(siteRoot, 'config.xml'), '<?xml version="1.0" encoding="utf-8"?>\n<config>\n    <url>https://blog.example.org/</url>\n    <title>示例站点</title>\n' +
    (lang ? `    <lang>${lang}</lang>\n` : '') + '</config>\n');
}

describe('a zh-CN site', () => {
  let siteRoot, session, server, tab;
  before(async () => {
    siteRoot = makeSite((root) => {
      setLanguage(root, 'zh-CN');
      addManyPosts(root, 25);
    });
    session = await openSession(siteRoot, { tab: true });
    ({ server, tab } = session);
  });
  after(() => session?.close());

  const text = (selector) => tab.page.textContent(selector);
  const texts = (selector) => tab.page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));

  it('the shell, the home list and its pager are in Chinese', async () => {
    await openAddress(tab.page, server.url, './');
    assert.equal(await tab.page.getAttribute('html', 'lang'), 'zh-CN');
    assert.deepEqual(await texts('#site-nav a'), ['最新', '分类', '标签', '归档', '关于']);
    assert.equal(await tab.page.getAttribute('#q', 'placeholder'), '搜索');
    assert.equal(await text('#search-form button'), '搜索');
    assert.equal(await text('.site-footer span'), '页面由 mdindex update 写出的索引文件生成。');
    assert.equal(await text('.site-footer span code'), 'mdindex update');
    assert.equal(await text('main h1'), '最新文章');
    assert.equal(await text('main .count'), '31 篇文章');
    assert.equal(await text('.pager-position'), '第 1 页，共 2 页');
    assert.equal(await text('.pager a[rel="next"]'), '下一页 →');
    assert.match(await text('.post-item .date'), /^发布于 \d{4}-\d\d-\d\d$/);
    assert.equal(await tab.page.title(), '示例站点');
  });

  const pages = [
    { address: '?do=archive', heading: '归档', shows: ['.archive-month h3', '2021 年 9 月'] },
    { address: '?do=class', heading: '分类', shows: ['main .count', () => `${readClasses(siteRoot).length} 个主分类`] },
    { address: '?do=tag', heading: '标签', shows: ['main .count', () => `${readTags(siteRoot).length} 个标签`] },
    { address: '?tag=_post/_tag/linux.xml', heading: '标签：linux', shows: ['.page-header .trail a', '标签'] },
    { address: '?do=nothing', heading: '未找到', shows: ['main .notice', '这个地址没有页面。'] },
  ];
  for (const { address, heading, shows: [selector, shown] } of pages) {
    it(`${address} is in Chinese`, async () => {
      await openAddress(tab.page, server.url, address);
      assert.equal(await text('main h1'), heading);
      const expected = typeof shown === 'function' ? shown() : shown;
      assert.ok((await texts(selector)).includes(expected), `${selector}: ${await texts(selector)}`);
    });
  }

  it('no page logged an error', () => {
    assert.deepEqual(tab.record.consoleErrors.filter(({ url }) => !new URL(url).pathname.endsWith('/events')), []);
    assert.deepEqual(tab.record.pageErrors, []);
  });
});

describe('the language fallback', () => {
  const cases = [
    { label: 'no <lang>', lang: null, htmlLang: 'en', heading: 'Recent posts' },
    { label: 'a language with no table', lang: 'fr', htmlLang: 'fr', heading: 'Recent posts' },
    { label: 'zh, matched by its first part', lang: 'zh', htmlLang: 'zh', heading: '最新文章' },
  ];
  let siteRoot, session, server, browser;
  before(async () => {
    siteRoot = makeSite();
    session = await openSession(siteRoot);
    ({ server, browser } = session);
  });
  after(() => session?.close());

  for (const { label, lang, htmlLang, heading } of cases) {
    it(`${label}: <html lang="${htmlLang}">, heading ${heading}`, async () => {
      setLanguage(siteRoot, lang);
      const tab = await openRecordedPage(browser);
      try {
        await openAddress(tab.page, server.url, './');
        assert.equal(await tab.page.getAttribute('html', 'lang'), htmlLang);
        assert.equal(await tab.page.textContent('main h1'), heading);
      } finally {
        await tab.close();
      }
    });
  }
});
