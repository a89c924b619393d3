// A post page as a reader sees it: highlighted code with copy buttons, heading ids and a table of
// contents, its neighbours in its class list, reading time, title and description; a muted class;
// the not-found page of mdindex-serve and of a static host's 404.html; the feed link.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { CODE_BLOCKS, GUIDE_CODE, GUIDE_NEWEST, GUIDE_OLDEST, HOSTILE_HEADING, HOSTILE_TITLE, addReaderPosts, addReadingPosts } from './support/fixtures.mjs';
import { NEEDS_SERVER, WEB_DIR, makeSite, openAddress, openRecordedPage, openSession, serveSite, settled } from './support/harness.mjs';
import { encodePath, readPostList } from './support/index-files.mjs';

let siteRoot, session, server, browser;

before(async () => {
  siteRoot = makeSite((root) => {
    addReaderPosts(root);
    addReadingPosts(root);
    writeFileSync(join(root, '_post/guide/long-cjk.md'), `# 长文\n\n${'字'.repeat(1200)}\n`);
    writeFileSync(join(root, '_post/guide/long-words.md'), `# Long\n\n${'word '.repeat(690)}\n`);
  });
  session = await openSession(siteRoot);
  ({ server, browser } = session);
});

after(() => session?.close());

// Opens `address` in a fresh page, lets `inspect` look at it, and checks that nothing ran or was
// fetched from elsewhere; returns what the page asked for.
async function visit(address, inspect, options = {}) {
  const tab = await openRecordedPage(browser, options);
  try {
    await openAddress(tab.page, server.url, address);
    await inspect(tab.page);
    await tab.page.waitForTimeout(100);
  } finally {
    await tab.close();
  }
  const origin = new URL(server.url).origin;
  assert.deepEqual(tab.record.dialogs, [], address);
  assert.deepEqual(tab.record.pageErrors, [], address);
  assert.deepEqual(tab.record.requests.filter((url) => new URL(url).origin !== origin || new URL(url).pathname === '/x'), [], address);
  return tab.record;
}

const post = (path) => `?post=${encodePath(path)}`;
const highlighterAsked = (record) => record.requests.some((url) => new URL(url).pathname.endsWith('/vendor/highlight/core.min.js'));
const neighboursShown = (page) => page.waitForSelector('.post-neighbours:not([aria-busy])');

describe('code', () => {
  it('a block labelled with a known language is highlighted; others stay plain; the text is the source', async () => {
    const record = await visit(post(GUIDE_CODE), async (page) => {
      const blocks = await page.$$eval('.post-body pre > code', (codes) => codes.map((code) => ({
        language: [...code.classList].find((name) => name.startsWith('language-'))?.slice('language-'.length) ?? '',
        highlighted: code.classList.contains('hljs'),
        spans: code.querySelectorAll('span[class^="hljs-"]').length,
        others: code.querySelectorAll(':not(span)').length,
        text: code.textContent,
      })));
      assert.deepEqual(blocks.map(({ language, text }) => [language, text]), Object.entries(CODE_BLOCKS));
      const known = ['sh', 'c++', 'html'];
      for (const block of blocks) {
        assert.equal(block.highlighted, known.includes(block.language), block.language);
        assert.equal(block.spans > 0, known.includes(block.language), block.language);
        assert.equal(block.others, 0, block.language);
      }
      assert.equal(await page.locator('main script').count(), 0);
      assert.ok((await page.$$eval('.post-body code.hljs .hljs-keyword', (ks) => ks.map((k) => k.textContent))).includes('return'));
    });
    assert.ok(highlighterAsked(record));
    // The grammars of sh, c++ and html, and no other.
    const grammars = record.requests.map((url) => /\/vendor\/highlight\/languages\/([^/]+)\.min\.js$/.exec(new URL(url).pathname)?.[1]).filter(Boolean);
    assert.deepEqual([...new Set(grammars)].sort(), ['bash', 'cpp', 'xml']);
  });

  it('highlight.js is fetched only by pages that show labelled code', async () => {
    for (const address of ['./', '?do=class', post(GUIDE_OLDEST)]) {
      assert.equal(highlighterAsked(await visit(address, async () => {})), false, address);
    }
  });

  it('the copy button puts the block\'s text on the clipboard', async () => {
    await visit(post(GUIDE_CODE), async (page) => {
      assert.equal(await page.locator('.code-block .copy-code').count(), Object.keys(CODE_BLOCKS).length);
      await page.click('.code-block:has(code.language-html) .copy-code');
      await page.waitForSelector('.copy-code:text-is("Copied")');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE_BLOCKS.html);
    }, { permissions: ['clipboard-read', 'clipboard-write'] });
  });
});

describe('headings', () => {
  const expected = [
    { id: 'install-安装', text: 'Install 安装', level: 'H2' },
    { id: '安装-步骤', text: '安装 步骤', level: 'H2' },
    { id: 'img-srcx-onerroralert2', text: HOSTILE_HEADING, level: 'H2' },
    { id: 'install-安装-2', text: 'Install 安装', level: 'H3' },
  ];

  it('h2-h4 get stable ids (CJK kept, repeats numbered), a link each, and a table of contents', async () => {
    await visit(post(GUIDE_CODE), async (page) => {
      const shown = await page.$$eval('.post-body :is(h2, h3, h4)', (hs) => hs.map((h) => ({
        id: h.id, text: h.textContent, level: h.tagName, link: h.querySelector('a.heading-link')?.getAttribute('href'),
      })));
      assert.deepEqual(shown, expected.map((heading) => ({ ...heading, link: `#${encodeURIComponent(heading.id)}` })));
      const contents = await page.$$eval('.toc li', (lis) => lis.map((li) => ({
        text: li.textContent, href: li.querySelector('a').getAttribute('href'), level: li.className,
      })));
      assert.deepEqual(contents, expected.map(({ id, text, level }) => ({ text, href: `#${encodeURIComponent(id)}`, level: `toc-level-${level[1]}` })));
      assert.equal(await page.locator('main img').count(), 0);
    });
  });

  it('at a phone\'s width the post with code, contents and neighbours has no sideways scrolling', async () => {
    await visit(post(GUIDE_CODE), async (page) => {
      await neighboursShown(page);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    }, { viewport: { width: 360, height: 740 } });
  });

  it('a post with fewer than three headings has no table of contents', async () => {
    await visit(post(GUIDE_OLDEST), async (page) => assert.equal(await page.locator('.toc').count(), 0));
  });

  it('a heading named in the address is scrolled to; following a contents link keeps the page', async () => {
    await visit(`${post(GUIDE_CODE)}#${encodeURIComponent('安装-步骤')}`, async (page) => {
      await page.waitForFunction(() => Math.abs(document.getElementById('安装-步骤').getBoundingClientRect().top) < 40);
      await page.evaluate(() => { document.querySelector('article').dataset.kept = 'yes'; });
      await page.click(`.toc a[href="#${encodeURIComponent('install-安装-2')}"]`);
      await page.waitForFunction(() => decodeURIComponent(location.hash) === '#install-安装-2');
      await page.goBack();
      await page.waitForFunction(() => decodeURIComponent(location.hash) === '#安装-步骤');
      assert.equal(await page.getAttribute('article', 'data-kept'), 'yes');
    }, { viewport: { width: 800, height: 300 } });
  });
});

describe('reading', () => {
  it('a post says where it stands in its class list and links its neighbours, titles as text', async () => {
    const items = readPostList(siteRoot, '_post/guide/mdfiles.xml').items;
    // The update times put the three in this order, the newest first.
    assert.deepEqual(items.map(({ path }) => path).filter((path) => [GUIDE_NEWEST, GUIDE_CODE, GUIDE_OLDEST].includes(path)),
      [GUIDE_NEWEST, GUIDE_CODE, GUIDE_OLDEST]);
    for (const path of [items[0].path, GUIDE_NEWEST, GUIDE_CODE, GUIDE_OLDEST]) {
      const index = items.findIndex((item) => item.path === path);
      await visit(post(path), async (page) => {
        await neighboursShown(page);
        assert.equal(await page.textContent('.post-position'), `${index + 1} of ${items.length} in guide`);
        assert.equal(await page.getAttribute('.post-position a', 'href'), `?class=${encodePath('_post/guide/mdfiles.xml')}`);
        // The nav holds the position and the links, nothing else.
        assert.equal(await page.textContent('.post-neighbours'),
          await page.$$eval('.post-neighbours > *', (parts) => parts.map((part) => part.textContent).join('')));
        for (const [rel, neighbour] of [['prev', items[index - 1]], ['next', items[index + 1]]]) {
          const link = page.locator(`.post-neighbours a[rel="${rel}"]`);
          assert.equal(await link.count(), neighbour ? 1 : 0, `${path} ${rel}`);
          if (!neighbour) continue;
          assert.equal(await link.getAttribute('href'), post(neighbour.path));
          assert.equal(await link.locator('.neighbour-title').textContent(), neighbour.title);
        }
      });
    }
    // The newest guide post's name holds markup: its neighbour shows it as text.
    await visit(post(GUIDE_CODE), async (page) => {
      await neighboursShown(page);
      assert.equal(await page.textContent('a[rel="prev"] .neighbour-title'), HOSTILE_TITLE);
      assert.equal(await page.textContent('a[rel="next"] .neighbour-title'), 'oldest "guide" & co\'s');
      assert.equal(await page.locator('main img').count(), 0);
      // The right arrow key follows rel="next".
      await page.keyboard.press('ArrowRight');
      await page.waitForURL((url) => url.search === post(GUIDE_OLDEST));
      await page.waitForSelector('main:not([aria-busy]) h1:text-is("Oldest")');
    });
  });

  it('a post directly in _post/ stands among all posts', async () => {
    const all = readPostList(siteRoot, '_post/mdfiles.xml');
    const index = all.items.findIndex(({ path }) => path === '_post/about.md');
    await visit(post('_post/about.md'), async (page) => {
      await neighboursShown(page);
      assert.equal(await page.textContent('.post-position'), `${index + 1} of ${all.count} posts`);
    });
  });

  it('reading time counts CJK characters and other words; title and description are set', async () => {
    const cases = [[GUIDE_CODE, '1 min read'], ['_post/guide/long-cjk.md', '3 min read'], ['_post/guide/long-words.md', '3 min read']];
    for (const [path, minutes] of cases) {
      await visit(post(path), async (page) => assert.equal(await page.textContent('.post .reading-time'), minutes, path));
    }
    await visit(post(GUIDE_CODE), async (page) => {
      assert.equal(await page.title(), 'Building the site — An example site');
      assert.equal(await page.getAttribute('meta[name="description"]', 'content'), 'Build it with one command and read the output.');
      assert.equal(await page.textContent('.post .date time'), '2024-02-01');
      assert.deepEqual(await page.$$eval('.post .tags a', (as) => as.map((a) => a.textContent)), ['guide', 'c++']);
      assert.equal(await page.textContent('.post .trail'), 'Classes / guide');
    });
    await visit('?do=tag', async (page) => assert.equal(await page.getAttribute('meta[name="description"]', 'content'), 'Tags — An example site'));
  });
});

describe('classes', () => {
  it('a class with no post below it is listed muted, with its count', async () => {
    await visit('?do=class', async (page) => {
      await page.waitForSelector('.class-tree:not([aria-busy])');
      const shown = await page.$$eval('.class-tree a', (as) => as.map((a) => ({
        name: a.textContent, empty: a.classList.contains('class-empty'), count: a.nextElementSibling?.textContent,
      })));
      assert.deepEqual(shown.filter(({ empty }) => empty).map(({ name }) => name).sort(), ['img', 'pics']);
      const guide = readPostList(siteRoot, '_post/guide/mdfiles.xml').count;
      assert.deepEqual(shown.find(({ name }) => name === 'guide'), { name: 'guide', empty: false, count: `(${guide})` });
      assert.deepEqual(shown.find(({ name }) => name === 'img'), { name: 'img', empty: true, count: '(0)' });
    });
  });
});

// What a not-found page shows: the message, the site's title and navigation, every link leading
// to the site root, which the Classes link then opens.
async function assertNotFoundPage(page, base, address) {
  const response = await page.goto(new URL(address, base).href);
  assert.equal(response.status(), 404, address);
  await page.waitForSelector('html[data-ready] main:not([aria-busy])');
  assert.equal(await page.textContent('main h1'), 'Not found');
  assert.equal(await page.textContent('#site-title'), 'An example site');
  assert.equal(await page.title(), 'Not found — An example site');
  const hrefs = await page.$$eval('#site-nav a, main a', (as) => as.map((a) => a.href));
  for (const href of hrefs) assert.equal(new URL(href).pathname, new URL(base).pathname, href);
  // A link to a spot of this page stays one.
  assert.equal(await page.getAttribute('.skip-link', 'href'), '#content');
  await page.click('#site-nav a[data-page="class"]');
  await page.waitForURL(new URL('?do=class', base).href);
  await page.waitForSelector('html[data-ready] main:not([aria-busy]) .class-tree');
}

describe('not found', () => {
  it('mdindex-serve answers an unknown path with 404 and the front end\'s not-found page', { skip: NEEDS_SERVER }, async () => {
    for (const address of ['nothing-here', 'no/such/folder/deep/page.html', '_post/nothing.md']) {
      const tab = await openRecordedPage(browser);
      try {
        await assertNotFoundPage(tab.page, server.url, address);
        assert.deepEqual(tab.record.pageErrors, [], address);
      } finally {
        await tab.close();
      }
    }
  });

  it('a static host that sends 404.html for any path shows the same page at any depth', async () => {
    const host = await serveSite(siteRoot, { static: true, notFoundPage: true });
    const tab = await openRecordedPage(browser);
    try {
      for (const address of ['gone', 'a/b/c/d/e']) await assertNotFoundPage(tab.page, host.url, address);
      // The only errors are the 404 answers themselves and the static host's missing /events.
      const unexpected = tab.record.consoleErrors.filter(({ url }) => !/\/(gone|e|events)$/.test(new URL(url).pathname));
      assert.deepEqual(unexpected, []);
      assert.deepEqual(tab.record.pageErrors, []);
    } finally {
      await tab.close();
      await host.close();
    }
  });
});

describe('feed', () => {
  it('the navigation links the feed when the page links one, and not otherwise', async () => {
    const published = mkdtempSync(join(tmpdir(), 'mdindex-web-published-'));
    cpSync(WEB_DIR, published, { recursive: true, filter: (path) => !path.includes('node_modules') && !path.includes('/tests') });
    const index = join(published, 'index.html');
    writeFileSync(index, readFileSync(index, 'utf8').replace('</head>', '  <link rel="alternate" type="application/atom+xml" href="feed.xml" title="Feed">\n</head>'));
    const host = await serveSite(siteRoot, { static: true, webDir: published });
    const tab = await openRecordedPage(browser);
    try {
      await openAddress(tab.page, host.url, './');
      assert.deepEqual(await tab.page.$$eval('#site-nav a.feed-link', (as) => as.map((a) => [a.textContent, a.getAttribute('href')])), [['Feed', 'feed.xml']]);
      // Found in the page's head: no request for the feed, so no error where there is none.
      assert.deepEqual(tab.record.requests.filter((url) => new URL(url).pathname.endsWith('/feed.xml')), []);
    } finally {
      await tab.close();
      await host.close();
      rmSync(published, { recursive: true, force: true });
    }
    await visit('./', async (page) => assert.equal(await page.locator('#site-nav a.feed-link').count(), 0));
  });
});
