// Search on a static host: the output of the real mdindex-publish, with its static search index,
// served from OUT alone by a plain static server. Exact mode against `mdindex search` for a table of keywords, words mode
// (case, two words, CJK, snippets of hostile text, title and tag hits first, paging), stopping a
// scan; and words mode under mdindex-serve giving the static host's answers.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { NEEDS_SERVER, REPO, WEB_DIR, launchBrowser, makeSite, openAddress, openRecordedPage, removeSite, runSearch, runUpdate, serveSite } from './support/harness.mjs';
import { decodeXml, encodePath } from './support/index-files.mjs';
import { startStaticServer } from './support/static-server.mjs';

const PUBLISH = process.env.MDINDEX_PUBLISH ?? join(resolve(REPO, process.env.MDINDEX_BUILD ?? 'build'), 'mdindex-publish');
const NEEDS_PUBLISH = existsSync(PUBLISH) ? false : `needs ${PUBLISH} (build mdindex-publish or set MDINDEX_PUBLISH)`;

const PAGING_POSTS = 45;

function writePost(siteRoot, path, text) {
  mkdirSync(join(siteRoot, path, '..'), { recursive: true });
  writeFileSync(join(siteRoot, path), text);
}

function addSearchPosts(siteRoot) {
  writePost(siteRoot, '_post/cases/upper.md', '# Upper\n> 2020-01-01\n> init\n\nSystemd starts the units.\n');
  writePost(siteRoot, '_post/cases/lower.md', '# Lower\n> 2020-01-02\n> init\n\nwe keep systemd out of it\n');
  writePost(siteRoot, '_post/cases/both.md', '# Both\n> 2020-01-03\n> words\n\nalpha comes first\nthen beta, on its own line\n');
  writePost(siteRoot, '_post/cases/alpha.md', '# Alpha\n> 2020-01-04\n> words\n\nonly alpha here\n');
  writePost(siteRoot, '_post/cases/cjk.md', '# 配置\n> 2020-01-05\n> 中文\n\n服务器的配置文件在这里。\n');
  writePost(siteRoot, '_post/cases/hostile.md', '# Hostile\n> 2020-01-06\n> x\n\nsee <img src=x onerror="window.hostile=1"> QuasarWord &amp; </p>\n');
  for (let i = 0; i < PAGING_POSTS; i += 1) {
    const tags = i === 30 ? 'pagingword' : 'filler';
    writePost(siteRoot, `_post/pages/p${String(i).padStart(2, '0')}.md`, `# P${i}\n> 2021-01-01\n> ${tags}\n\nline ${i} holds pagingword and more\n`);
  }
  writePost(siteRoot, '_post/pages/late/the-pagingword-title.md', '# T\n> 2021-02-01\n> other\n\nagain pagingword\n');
}

function publish(siteRoot, out) {
  const run = spawnSync(PUBLISH, ['--root', siteRoot, '--out', out, '--quiet', '--no-update'], {
    encoding: 'utf8', timeout: 120_000, env: { ...process.env, MDINDEX_WEB_DIR: WEB_DIR },
  });
  assert.equal(run.status, 0, `${PUBLISH}: ${run.stderr}`);
}

let siteRoot, out, browser, tab;

function searchHits(keyword, root = siteRoot) {
  runSearch(root, keyword);
  return [...readFileSync(join(root, 'search.xml'), 'utf8').matchAll(/<item>([^<]*)<\/item>/g)].map(([, path]) => decodeXml(path));
}

const hrefOf = (path) => `?post=${encodePath(path)}`;

async function searchPage(base, address) {
  await openAddress(tab.page, base, address);
  await tab.page.waitForSelector('.search-results:not([data-state=searching])', { timeout: 20_000 });
  return {
    hrefs: await tab.page.$$eval('.search-results .post-item .post-title a', (links) => links.map((a) => a.getAttribute('href'))),
    next: await tab.page.locator('.search-results .pager a[rel=next]').count() > 0,
    notice: await tab.page.$eval('.search-results .search-notice', (p) => p.textContent).catch(() => null),
  };
}

before(async () => {
  siteRoot = makeSite(addSearchPosts);
  out = mkdtempSync(join(tmpdir(), 'mdindex-search-out-'));
  if (!NEEDS_PUBLISH) publish(siteRoot, out);
  browser = await launchBrowser();
  tab = await openRecordedPage(browser);
});

after(async () => {
  await tab?.close();
  await browser?.close();
  removeSite(siteRoot);
  rmSync(out, { recursive: true, force: true });
});

// OUT alone, as a file host holds it.
const serveOut = (options) => startStaticServer(out, out, options);

describe('search on a static host with the index', { skip: NEEDS_PUBLISH }, () => {
  let server;
  before(async () => { server = await serveOut(); });
  after(async () => { await server?.close(); });

  const exactCases = [
    { label: 'a literal', keyword: 'units' },
    { label: 'an anchored keyword', keyword: '^> 202[01]' },
    { label: 'a bracket', keyword: '[Ss]ystemd' },
    { label: 'an interval without a literal', keyword: '[0-9]\\{4\\}-' },
    { label: 'a back-reference', keyword: '\\(o\\)\\1' },
    { label: 'an alternation', keyword: 'alpha\\|beta' },
    { label: 'an empty match', keyword: 'x*' },
    { label: 'no hit', keyword: 'nohit\\{2\\}qq' },
  ];
  for (const { label, keyword } of exactCases) {
    it(`exact mode, ${label}: the posts mdindex search lists, 20 a page`, async () => {
      const hits = searchHits(keyword);
      const address = `?do=search&re=${encodeURIComponent(keyword)}`;
      const first = await searchPage(server.url, address);
      assert.deepEqual(first.hrefs, hits.slice(0, 20).map(hrefOf));
      assert.equal(first.next, hits.length > 20);
      if (hits.length === 0) assert.equal(first.notice, 'No post holds a line that matches this keyword.');
      if (hits.length > 20) {
        const second = await searchPage(server.url, `${address}&page=2`);
        assert.deepEqual(second.hrefs, hits.slice(20, 40).map(hrefOf));
      }
    });
  }

  it('exact mode, an invalid keyword: shown as such, with the reason', async () => {
    const shown = await searchPage(server.url, `?do=search&re=${encodeURIComponent('a\\{1')}`);
    assert.equal(shown.notice, 'This keyword is not a valid basic regular expression, so nothing matches it.');
    assert.equal(await tab.page.textContent('.search-reason'), 'The reason: Unmatched \\{.');
    assert.deepEqual(shown.hrefs, []);
  });

  it('words mode ignores case, and needs every word, on any line', async () => {
    assert.deepEqual((await searchPage(server.url, '?do=search&q=SYSTEMD')).hrefs.sort(),
      ['_post/cases/lower.md', '_post/cases/upper.md'].map(hrefOf).sort());
    assert.deepEqual((await searchPage(server.url, '?do=search&q=Beta%20ALPHA')).hrefs, [hrefOf('_post/cases/both.md')]);
    assert.equal((await searchPage(server.url, '?do=search&q=alpha%20nowhere')).notice, 'No post holds every one of these words.');
  });

  it('words mode finds CJK words, in the text and in titles', async () => {
    assert.deepEqual((await searchPage(server.url, `?do=search&q=${encodeURIComponent('配置文件')}`)).hrefs, [hrefOf('_post/cases/cjk.md')]);
    const snippet = await tab.page.textContent('.search-snippet');
    assert.equal(snippet, '服务器的配置文件在这里。');
    assert.equal(await tab.page.textContent('.search-snippet mark'), '配置文件');
  });

  it('a snippet of hostile text is text, with the word marked', async () => {
    const shown = await searchPage(server.url, '?do=search&q=quasarword');
    assert.deepEqual(shown.hrefs, [hrefOf('_post/cases/hostile.md')]);
    assert.equal(await tab.page.textContent('.search-snippet'), 'see <img src=x onerror="window.hostile=1"> QuasarWord &amp; </p>');
    assert.equal(await tab.page.textContent('.search-snippet mark'), 'QuasarWord');
    assert.equal(await tab.page.locator('.search-snippet *:not(mark)').count(), 0);
    assert.equal(await tab.page.evaluate(() => window.hostile), undefined);
  });

  it('words mode: title and tag hits first, then walk order, 20 a page', async () => {
    const walk = searchHits('pagingword');
    const titled = walk.filter((path) => path.includes('pagingword-title') || path.endsWith('/p30.md'));
    assert.equal(titled.length, 2);
    const expected = [...titled, ...walk.filter((path) => !titled.includes(path))].map(hrefOf);
    const shown = [];
    for (let page = 1; page <= 3; page += 1) {
      const { hrefs, next } = await searchPage(server.url, `?do=search&q=PagingWord&page=${page}`);
      shown.push(...hrefs);
      assert.equal(next, page < 3);
    }
    assert.deepEqual(shown, expected);
  });

  it('the search box searches words; the switch shows the same text as an exact keyword', async () => {
    await openAddress(tab.page, server.url, './');
    await tab.page.fill('#q', 'Systemd');
    await tab.page.press('#q', 'Enter');
    await tab.page.waitForSelector('.search-results[data-state=done]');
    assert.equal(new URL(tab.page.url()).search, '?do=search&q=Systemd');
    assert.equal(await tab.page.locator('.search-results .post-item').count(), 2);
    await tab.page.click('.search-switch');
    await tab.page.waitForSelector('.search-results[data-state=done]');
    assert.equal(new URL(tab.page.url()).search, '?do=search&re=Systemd');
    assert.deepEqual(await tab.page.$$eval('.search-results .post-title a', (links) => links.map((a) => a.getAttribute('href'))),
      searchHits('Systemd').map(hrefOf));
  });
});

// A publish after a few changes writes a delta beside the base: posts changed, gone and added,
// whose ids and walk order the page takes from it. The word stands in 26 posts of the base, so
// that both pages and the delta's places in the walk count.
describe('search with a delta of changed posts', { skip: NEEDS_PUBLISH }, () => {
  let deltaRoot, deltaOut, server;
  before(async () => {
    deltaRoot = makeSite((root) => {
      for (let i = 0; i < 30; i += 1) {
        const body = i % 7 === 3 ? 'nothing to find here' : `line ${i} holds deltaword`;
        writePost(root, `_post/delta/d${String(i).padStart(2, '0')}.md`, `# D${i}\n> 2022-01-01\n> filler\n\n${body}\n`);
      }
    });
    deltaOut = mkdtempSync(join(tmpdir(), 'mdindex-search-delta-'));
    publish(deltaRoot, deltaOut);
    writePost(deltaRoot, '_post/delta/d03.md', '# D3\n> 2022-01-01\n> filler\n\nnow deltaword is here\n');
    writePost(deltaRoot, '_post/delta/d05.md', '# D5\n> 2022-01-01\n> filler\n\nline 5 holds deltaword, edited\n');
    writePost(deltaRoot, '_post/delta/d10.md', '# D10\n> 2022-01-01\n> filler\n\nthe word went away\n');
    rmSync(join(deltaRoot, '_post/delta/d20.md'));
    writePost(deltaRoot, '_post/delta/d15-new.md', '# New\n> 2022-01-02\n> filler\n\na new deltaword post\n');
    writePost(deltaRoot, '_post/delta/late/d99.md', '# Late\n> 2022-01-03\n> filler\n\ndeltaword, last\n');
    runUpdate(deltaRoot);
    publish(deltaRoot, deltaOut);
    server = await startStaticServer(deltaOut, deltaOut);
  });
  after(async () => {
    await server?.close();
    if (deltaRoot) removeSite(deltaRoot);
    if (deltaOut) rmSync(deltaOut, { recursive: true, force: true });
  });

  it('the second publish wrote a delta', () => {
    const manifest = JSON.parse(readFileSync(join(deltaOut, '_search/manifest.json'), 'utf8'));
    assert.match(manifest.delta, /^delta-[0-9a-f]+\.bin$/);
  });

  const cases = [
    { label: 'exact, a literal', address: '?do=search&re=deltaword', keyword: 'deltaword' },
    { label: 'exact, no literal', address: `?do=search&re=${encodeURIComponent('^[a-z]* [0-9]')}`, keyword: '^[a-z]* [0-9]' },
    { label: 'words', address: '?do=search&q=DeltaWord', keyword: 'deltaword' },
  ];
  for (const { label, address, keyword } of cases) {
    it(`${label}: the posts mdindex search lists, in walk order, on both pages`, async () => {
      const hits = searchHits(keyword, deltaRoot);
      assert.ok(hits.length > 20 && hits.length <= 40, `${hits.length} hits`);
      const first = await searchPage(server.url, address);
      const second = await searchPage(server.url, `${address}&page=2`);
      assert.deepEqual([...first.hrefs, ...second.hrefs], hits.map(hrefOf));
      assert.equal(first.next, true);
      assert.equal(second.next, false);
    });
  }
});

describe('stopping a scan', { skip: NEEDS_PUBLISH }, () => {
  it('a scan of every post shows its progress and stops at Stop', async () => {
    const every = searchHits('').map((path) => `/${encodePath(path)}`);
    const slowServer = await serveOut({ slow: every, sent: {} });
    try {
      // "zq" is too short for a trigram, so every post is read.
      await tab.page.goto(new URL('?do=search&q=zq', slowServer.url).href);
      await tab.page.waitForSelector('.search-progress:text-matches("^Searched [1-9]")', { timeout: 15_000 });
      await tab.page.click('.search-stop');
      await tab.page.waitForSelector('.search-results[data-state=stopped]');
      const text = await tab.page.textContent('.search-results .search-notice');
      const [, searched, total] = /^Stopped: searched (\d+) of (\d+) posts\.$/.exec(text) ?? [];
      assert.ok(Number(searched) > 0 && Number(searched) < Number(total), text);
    } finally {
      await slowServer.close();
    }
  });
});

describe('words mode under mdindex-serve', { skip: NEEDS_SERVER || NEEDS_PUBLISH }, () => {
  const queries = ['SYSTEMD', 'pagingword', 'pagingword&page=3', 'Beta ALPHA', '配置', 'zq'];
  const address = (words) => `?do=search&q=${encodeURIComponent(words).replace('%26page%3D', '&page=')}`;

  it('gives the answers of the static host', async () => {
    const staticServer = await serveOut();
    const fromIndex = [];
    try {
      for (const words of queries) fromIndex.push(await searchPage(staticServer.url, address(words)));
    } finally {
      await staticServer.close();
    }
    // The preview serves the site root, which holds no index: mdindex-serve's list is read instead.
    const asked = tab.record.requests.length;
    const server = await serveSite(siteRoot);
    try {
      for (const [q, words] of queries.entries()) assert.deepEqual(await searchPage(server.url, address(words)), fromIndex[q], words);
      assert.ok(tab.record.requests.slice(asked).some((url) => new URL(url).search === '?q=%5E&from=0'));
    } finally {
      await server.close();
    }
  });
});
