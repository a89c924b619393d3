// Hostile names, tags, post bodies and page addresses run nothing and fetch nothing outside the
// site: the test watches every request, dialog, console error and uncaught exception of the page.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { HOSTILE_BODY, HOSTILE_NAME, HOSTILE_TAG, addHostilePosts } from './support/fixtures.mjs';
import { NEEDS_SERVER, makeSite, openAddress, openRecordedPage, openSession, shownItems } from './support/harness.mjs';
import { encodePath } from './support/index-files.mjs';

let siteRoot, session, server, browser;

before(async () => {
  siteRoot = makeSite(addHostilePosts);
  session = await openSession(siteRoot);
  ({ server, browser } = session);
});

after(() => session?.close());

// Opens `address` in a fresh page and returns what it did.
async function visit(address, inspect = async () => {}) {
  const tab = await openRecordedPage(browser);
  try {
    await openAddress(tab.page, server.url, address);
    await inspect(tab.page);
    // Gives a handler that a stray element might have set off time to fire.
    await tab.page.waitForTimeout(200);
    return tab.record;
  } finally {
    await tab.close();
  }
}

function assertRanNothing(record, address) {
  const origin = new URL(server.url).origin;
  assert.deepEqual(record.dialogs, [], address);
  assert.deepEqual(record.pageErrors, [], address);
  assert.deepEqual(record.requests.filter((url) => new URL(url).origin !== origin), [], address);
  // The "src=x" of a name turned into an element would ask for /x.
  assert.deepEqual(record.requests.filter((url) => new URL(url).pathname === '/x'), [], address);
}

const PAGE_FILES = /^\/(|assets\/.*|config\.xml|events)$/;

describe('hostile posts', () => {
  it('a file name and tags holding markup show as text on every list', async () => {
    for (const address of ['./', '?do=archive', '?do=tag', `?class=${encodePath('_post/hostile/mdfiles.xml')}`, `?tag=${encodePath('_post/_tag/plain.xml')}`]) {
      const record = await visit(address, async (page) => {
        assert.equal(await page.locator('main script, main img, main iframe').count(), 0, address);
        if (address === '?do=tag') {
          assert.ok((await page.$$eval('.tag-name', (names) => names.map((n) => n.textContent))).includes(HOSTILE_TAG));
          return;
        }
        const item = (await shownItems(page)).find(({ href }) => href === `?post=${encodePath(HOSTILE_NAME)}`);
        assert.equal(item.title, '<img src=x onerror=alert(1)>', address);
        assert.deepEqual(item.tags, [HOSTILE_TAG, 'plain'], address);
      });
      assertRanNothing(record, address);
    }
  });

  it('a post body with a script, an iframe, a raw img and javascript: links runs and links none of them', async () => {
    for (const path of [HOSTILE_BODY, HOSTILE_NAME]) {
      const record = await visit(`?post=${encodePath(path)}`, async (page) => {
        assert.equal(await page.locator('main script, main iframe, main img, main object, main embed').count(), 0);
        const hrefs = await page.$$eval('main a', (as) => as.map((a) => a.getAttribute('href')));
        assert.deepEqual(hrefs.filter((href) => /^\s*(javascript|data|vbscript):/i.test(href)), []);
        if (path === HOSTILE_BODY) assert.match(await page.textContent('.post-body'), /<script>alert\(4\)<\/script>/);
        else assert.equal(await page.textContent('main h1'), '<img src=x onerror=alert(7)>');
        // The tag holding "/" has no list file, so it is shown but not linked.
        assert.equal(await page.locator('.post .tags a', { hasText: 'script' }).count(), 0);
        assert.equal(await page.locator('.post .tags span', { hasText: HOSTILE_TAG }).count(), 1);
      });
      assertRanNothing(record, path);
    }
  });
});

// Files of the site that would run script when opened by themselves, in the preview's origin.
const SCRIPTED_FILES = {
  '_post/hostile/picture.svg': '<svg xmlns="http://www.w3.org/2000/svg"><script>document.documentElement.setAttribute("data-ran", "1"); fetch("/ran"); alert(5)</script><circle r="4"/></svg>\n',
  '_post/hostile/page.html': '<!DOCTYPE html><title>p</title><script>document.documentElement.setAttribute("data-ran", "1"); fetch("/ran"); alert(6)</script>\n',
  '_post/hostile/page.xml': '<html xmlns="http://www.w3.org/1999/xhtml"><body><script>document.documentElement.setAttribute("data-ran", "1"); fetch("/ran"); alert(8)</script></body></html>\n',
};

// The index lists posts named with a leading "." and those in folders named so; the server
// serves them, and the post page shows them.
describe('hidden posts', () => {
  for (const path of ['_post/hostile/.dot.md', '_post/.dotted/post.md']) {
    it(`${path} is shown like any post`, { skip: NEEDS_SERVER }, async () => {
      mkdirSync(join(siteRoot, path, '..'), { recursive: true });
      writeFileSync(join(siteRoot, path), '# A hidden post\n> 2021-01-01\n> plain\n\nShown.\n');
      const record = await visit(`?post=${encodePath(path)}`, async (page) => {
        assert.equal(await page.textContent('main h1'), 'A hidden post', path);
        assert.match(await page.textContent('.post-body'), /Shown\./, path);
      });
      assertRanNothing(record, path);
    });
  }
});

describe('site files opened by themselves', () => {
  for (const [path, text] of Object.entries(SCRIPTED_FILES)) {
    it(`${path} with a script runs nothing`, { skip: NEEDS_SERVER }, async () => {
      writeFileSync(join(siteRoot, path), text);
      const tab = await openRecordedPage(browser);
      try {
        const reply = await tab.page.goto(new URL(encodePath(path), server.url).href);
        assert.equal(reply.status(), 200, path);
        await tab.page.waitForTimeout(200);
        assert.equal(await tab.page.evaluate(() => document.documentElement.getAttribute('data-ran')), null, path);
        assert.deepEqual(tab.record.dialogs, [], path);
        assert.deepEqual(tab.record.requests.filter((url) => new URL(url).pathname === '/ran'), [], path);
      } finally {
        await tab.close();
      }
    });
  }
});

// A header line is free text of any length: a long date or tag is cut for display, with the
// whole value in the title attribute, on the lists and the post page.
describe('long header values', () => {
  let longSite, longSession;
  const LONG_DATE = `2021-01-01 ${'d'.repeat(100_000)}`;
  // Holding "/", it names no list file, which could not be named by so long a file name.
  const LONG_TAG = `t/${'t'.repeat(100_000)}`;
  const NAME = `_post/long/${'n'.repeat(240)}.md`;
  before(async () => {
    longSite = makeSite((root) => {
      mkdirSync(join(root, '_post/long'), { recursive: true });
      writeFileSync(join(root, NAME), `# long\n> ${LONG_DATE}\n> ${LONG_TAG} short\n\nbody\n`);
    });
    longSession = await openSession(longSite);
  });
  after(() => longSession?.close());

  for (const address of ['?do=archive', './', `?post=${encodePath(NAME)}`]) {
    it(`${address} shows them cut, whole in the title attribute`, async () => {
      const tab = await openRecordedPage(longSession.browser);
      try {
        await openAddress(tab.page, longSession.server.url, address);
        // Only the long values carry a title: every other value is shown whole.
        const cut = await tab.page.$$eval('.post-meta time[title], .tags .tag[title]', (all) => all.map((node) => ({ text: node.textContent, title: node.title })));
        assert.deepEqual(cut, [{ text: `${LONG_DATE.slice(0, 200)}…`, title: LONG_DATE }, { text: `${LONG_TAG.slice(0, 200)}…`, title: LONG_TAG }], address);
        assert.equal(await tab.page.locator('.tags .tag', { hasText: /^short$/ }).count(), 1, address);
      } finally {
        await tab.close();
      }
    });
  }
});

describe('page addresses', () => {
  const refused = [
    '?class=../../etc/passwd',
    '?class=https://elsewhere.example/x.xml',
    '?class=//elsewhere.example/_post/mdfiles.xml',
    '?class=_post/../config.xml',
    '?class=_post/_tag/linux.xml',
    '?tag=_post/_tag/../../sitemap.xml',
    '?tag=_post/notes/mdfiles.xml',
    '?post=/etc/passwd',
    '?post=_post/%2e%2e/%2e%2e/etc/passwd.md',
    '?post=_post\\..\\config.md',
    '?post=_post/notes/writing.md%00.xml',
    '?post=_post/notes/%E0%A4%A.md',
    '?do=nothing',
    '?do=constructor',
    '?do=__proto__',
    '?do=toString',
    '?__proto__=x&do=x',
    '?do=hasOwnProperty',
  ];
  const missing = ['?class=_post/nowhere/mdfiles.xml', '?tag=_post/_tag/nothing.xml', '?post=_post/notes/nothing.md',
    '?post=_post/notes/.hidden.md'];
  for (const address of missing) {
    it(`${address}, well formed but missing, shows "not found"`, async () => {
      const record = await visit(address, async (page) => {
        assert.equal(await page.textContent('main h1'), 'Not found');
      });
      assertRanNothing(record, address);
    });
  }
  for (const address of refused) {
    it(`${address} shows "not found" and asks for no file of the site`, async () => {
      const record = await visit(address, async (page) => {
        assert.equal(await page.textContent('main h1'), 'Not found');
      });
      assertRanNothing(record, address);
      assert.deepEqual(record.requests.map((url) => new URL(url).pathname).filter((path) => !PAGE_FILES.test(path)), [], address);
    });
  }
});
