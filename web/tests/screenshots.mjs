// Remakes the README's screenshots (docs/web-*.png) from the same site and harness as the
// browser tests: `node tests/screenshots.mjs` in web/, after scripts/web-test.sh has set up.
import { utimesSync } from 'node:fs';
import { join } from 'node:path';
import { CJK_POST, addReaderPosts } from './support/fixtures.mjs';
import { REPO, launchBrowser, makeSite, openAddress, openRecordedPage, removeSite, serveSite } from './support/harness.mjs';
import { encodePath } from './support/index-files.mjs';

// The update times of examples/expected/README.md, so the pictures do not change from run to run.
const UPDATE_TIMES = {
  '_post/notes/templates & traits.md': '2023-05-06T07:08:09Z',
  '_post/notes/linux/kernel/dmesg.md': '2022-07-08T21:15:05Z',
  '_post/notes/linux/setup.md': '2021-03-14T09:30:00Z',
  '_post/notes/writing.md': '2021-02-02T12:00:00Z',
  '_post/about.md': '2021-01-01T08:00:00Z',
  '_post/recipes/bread.md': '2020-12-24T18:00:00Z',
  [CJK_POST]: '2024-04-02T10:00:00Z',
};

const SHOTS = [
  { file: 'web-home.png', address: './', viewport: { width: 1100, height: 760 }, colorScheme: 'light' },
  { file: 'web-post.png', address: `?post=${encodePath(CJK_POST)}`, viewport: { width: 1100, height: 700 }, colorScheme: 'light' },
  { file: 'web-phone-dark.png', address: '?do=tag', viewport: { width: 390, height: 640 }, colorScheme: 'dark' },
];

process.env.TZ = 'UTC';
const siteRoot = makeSite((root) => {
  addReaderPosts(root);
  for (const [path, time] of Object.entries(UPDATE_TIMES)) utimesSync(join(root, path), new Date(time), new Date(time));
});
const server = await serveSite(siteRoot, { static: true });
const browser = await launchBrowser();
try {
  for (const { file, address, viewport, colorScheme } of SHOTS) {
    const tab = await openRecordedPage(browser, { viewport, colorScheme, timezoneId: 'UTC', locale: 'en-GB' });
    await openAddress(tab.page, server.url, address);
    await tab.page.screenshot({ path: join(REPO, 'docs', file) });
    await tab.close();
    console.log(`docs/${file}`);
  }
} finally {
  await browser.close();
  await server.close();
  removeSite(siteRoot);
}
