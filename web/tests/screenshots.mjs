// Remakes the README's screenshots (docs/web-*.png) from the same site and harness as the
// browser tests: `node tests/screenshots.mjs` in web/, after scripts/web-test.sh has set up.
import { readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { CJK_POST, addReaderPosts } from './support/fixtures.mjs';
import { REPO, launchBrowser, makeSite, openAddress, openRecordedPage, removeSite, serveSite } from './support/harness.mjs';
import { encodePath } from './support/index-files.mjs';

// A post with headings, a contents list, code and neighbours (below), the kind a reader meets most.
const CODE_POST_PATH = '_post/notes/building the site.md';

// The update times of examples/expected/README.md, so the pictures do not change from run to run.
const UPDATE_TIMES = {
  '_post/notes/templates & traits.md': '2023-05-06T07:08:09Z',
  '_post/notes/linux/kernel/dmesg.md': '2022-07-08T21:15:05Z',
  '_post/notes/linux/setup.md': '2021-03-14T09:30:00Z',
  '_post/notes/writing.md': '2021-02-02T12:00:00Z',
  '_post/about.md': '2021-01-01T08:00:00Z',
  '_post/recipes/bread.md': '2020-12-24T18:00:00Z',
  [CJK_POST]: '2024-04-02T10:00:00Z',
  [CODE_POST_PATH]: '2022-01-05T09:00:00Z',
};

const CODE_POST = `# Building the site
> 2024-02-01
> tools c++

One command turns a folder of Markdown posts into a site: the update writes the index files,
and the front end reads them.

## Install

\`\`\`sh
sudo apt-get install cmake g++ libboost-dev
cmake -S . -B build && cmake --build build -j4
\`\`\`

## Write a post

A post is a Markdown file below \`_post/\`; its first three lines are its title, date and tags.

\`\`\`c++
// The header of a post, read as the update reads it.
struct header { std::string title, date; std::vector<std::string> tags; };
int main() { return 0; }
\`\`\`

## Publish

Run the update, then copy the site root to any file host.
`;

const SHOTS = [
  { file: 'web-home.png', address: './', viewport: { width: 1100, height: 760 }, colorScheme: 'light' },
  { file: 'web-post.png', address: `?post=${encodePath(CODE_POST_PATH)}`, viewport: { width: 1100, height: 1300 }, colorScheme: 'light' },
  { file: 'web-post-zh.png', address: `?post=${encodePath(CJK_POST)}`, viewport: { width: 1100, height: 760 }, colorScheme: 'dark', lang: 'zh-CN' },
  { file: 'web-phone-dark.png', address: '?do=tag', viewport: { width: 390, height: 640 }, colorScheme: 'dark' },
];

process.env.TZ = 'UTC';
const siteRoot = makeSite((root) => {
  addReaderPosts(root);
  writeFileSync(join(root, CODE_POST_PATH), CODE_POST);
  for (const [path, time] of Object.entries(UPDATE_TIMES)) utimesSync(join(root, path), new Date(time), new Date(time));
});
const config = join(siteRoot, 'config.xml');
const englishConfig = readFileSync(config, 'utf8');
const server = await serveSite(siteRoot, { static: true });
const browser = await launchBrowser();
try {
  for (const { file, address, viewport, colorScheme, lang } of SHOTS) {
    // The interface's language is the site's: config.xml's <lang> for this picture only.
    writeFileSync(config, lang ? englishConfig.replace(/<lang>[^<]*<\/lang>/, `<lang>${lang}</lang>`) : englishConfig);
    const tab = await openRecordedPage(browser, { viewport, colorScheme, timezoneId: 'UTC', locale: 'en-GB' });
    await openAddress(tab.page, server.url, address);
    await tab.page.waitForSelector('main :is(.post-neighbours, .class-tree)[aria-busy]', { state: 'detached' });
    await tab.page.screenshot({ path: join(REPO, 'docs', file) });
    await tab.close();
    console.log(`docs/${file}`);
  }
} finally {
  await browser.close();
  await server.close();
  removeSite(siteRoot);
}
