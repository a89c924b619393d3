// The example site published by the real mdindex-publish and served from OUT alone by a plain
// static server (no mdindex-serve, no web/ beside it): the pages render with the libraries the
// publisher shipped, and nothing the pages ask for is missing.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { CJK_POST, addReaderPosts } from './support/fixtures.mjs';
import { REPO, WEB_DIR, launchBrowser, makeSite, openAddress, openRecordedPage, removeSite, shownItems } from './support/harness.mjs';
import { encodePath, readPostList } from './support/index-files.mjs';
import { startStaticServer } from './support/static-server.mjs';

const PUBLISH = process.env.MDINDEX_PUBLISH ?? join(resolve(REPO, process.env.MDINDEX_BUILD ?? 'build'), 'mdindex-publish');
const SKIP = existsSync(PUBLISH) ? false : `needs ${PUBLISH} (build mdindex-publish or set MDINDEX_PUBLISH)`;

const CODE_POST = '_post/notes/code.md';
let siteRoot, out, host, browser;

before(async () => {
  if (SKIP) return;
  siteRoot = makeSite((root) => {
    addReaderPosts(root);
    writeFileSync(join(root, CODE_POST), '# Code\n> 2024-01-01\n> code\n\n```sh\necho published\n```\n');
  });
  out = mkdtempSync(join(tmpdir(), 'mdindex-web-out-'));
  const run = spawnSync(PUBLISH, ['--root', siteRoot, '--out', out, '--quiet'], {
    encoding: 'utf8', timeout: 120_000, env: { ...process.env, MDINDEX_WEB_DIR: WEB_DIR },
  });
  if (run.status !== 0) throw new Error(`${PUBLISH}: ended with ${run.status}: ${run.stderr}`);
  // OUT serves both the front end and the site: what a file host holds.
  host = await startStaticServer(out, out);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
  if (out) rmSync(out, { recursive: true, force: true });
  if (siteRoot) removeSite(siteRoot);
});

// What a page may ask for and do without: a static host has no /events, and a list's offsets
// file is only a shortcut to its later pages.
const optional = (url) => new URL(url).pathname === '/events' || new URL(url).pathname.startsWith('/list-offsets/');

// Opens `address` on the published site and checks that nothing it asked for was missing (a
// request the page itself aborts, as a list read that has its items, is no failure).
async function visit(address, check) {
  const tab = await openRecordedPage(browser);
  const failed = [];
  tab.page.on('response', (response) => {
    if (response.status() >= 400 && !optional(response.url())) failed.push(`${response.status()} ${response.url()}`);
  });
  try {
    await openAddress(tab.page, host.url, address);
    await check(tab.page);
    assert.deepEqual(failed, []);
    assert.deepEqual(tab.record.consoleErrors.filter(({ url }) => !optional(url)), []);
    assert.deepEqual(tab.record.pageErrors, []);
  } finally {
    await tab.close();
  }
}

describe('the published example on a plain static server', { skip: SKIP }, () => {
  it('a post page shows the post rendered', async () => {
    await visit('?post=_post/notes/linux/setup.md', async (page) => {
      assert.equal(await page.textContent('main h1'), 'Setting up a workstation');
      assert.equal(await page.textContent('main .post-body p'), 'Install the compiler first:');
    });
  });

  it('a post with code is highlighted by the shipped library', async () => {
    await visit(`?post=${encodePath(CODE_POST)}`, async (page) => {
      await page.waitForSelector('main .post-body pre code.hljs');
      assert.equal(await page.textContent('main .post-body pre code'), 'echo published\n');
    });
  });

  it('a CJK post and the home page with its feed link', async () => {
    await visit(`?post=${encodePath(CJK_POST)}`, async (page) => {
      assert.ok((await page.textContent('main .post-body')).length > 0);
    });
    await visit('./', async (page) => {
      const list = readPostList(out, '_post/mdfiles.xml');
      assert.deepEqual((await shownItems(page)).map(({ title }) => title), list.items.slice(0, 20).map(({ title }) => title));
      assert.equal(await page.getAttribute('#site-nav a.feed-link', 'href'), 'feed.xml');
    });
    const feed = await fetch(new URL('feed.xml', host.url));
    assert.equal(feed.status, 200);
    assert.match(await feed.text(), /<feed xmlns="http:\/\/www.w3.org\/2005\/Atom">/);
  });
});
