// Times the first and the last page of the recent list, the archive and the largest tag list of a
// site root in headless Chromium, each in a fresh browser context: from the start of navigation to
// the page's items shown (shown.mjs), and the bytes its list reads fetched (the list, its offsets
// file, config.xml).
// Prints one line per page: "SERVER LIST PAGE MEDIAN_MS KB".
// With REFERENCE_ROOT, its home page too, first, labelled "reference".
// Usage: node bench/web/list_pages.mjs SITE_ROOT RUNS [REFERENCE_ROOT]
import { closeSync, openSync, readSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, serveSite } from '../../web/tests/support/harness.mjs';
import { openShown } from './shown.mjs';

const [siteRoot, runsText, referenceRoot] = process.argv.slice(2);
const runs = Number(runsText ?? 5);
// The count on the third line of a list.
function countOf(path) {
  const head = Buffer.alloc(200);
  const handle = openSync(join(siteRoot, path), 'r');
  try {
    const got = readSync(handle, head, 0, head.length, 0);
    return Number(/<num>(\d+)<\/num>/.exec(head.toString('utf8', 0, got))[1]);
  } finally {
    closeSync(handle);
  }
}

const tagDir = join(siteRoot, '_post/_tag');
const largestTag = readdirSync(tagDir).map((name) => ({ name, size: statSync(join(tagDir, name)).size }))
  .sort((a, b) => b.size - a.size)[0].name;
const lists = [
  { label: 'recent', path: '_post/mdfiles.xml', address: (page) => `./?page=${page}` },
  { label: 'archive', path: '_post/archive.xml', address: (page) => `?do=archive&page=${page}` },
  { label: `tag ${largestTag}`, path: `_post/_tag/${largestTag}`, address: (page) => `?tag=_post/_tag/${encodeURIComponent(largestTag)}&page=${page}` },
];

const server = await serveSite(siteRoot);
const reference = referenceRoot ? await serveSite(referenceRoot) : null;
const browser = await launchBrowser();
// The runs go round the pages (and the reference's home page), so a busy spell of a shared
// machine falls on all of them alike.
const cases = [];
if (reference) cases.push({ label: 'reference', page: 1, url: reference.url, times: [], bytes: 0 });
for (const list of lists) {
  const pages = Math.max(1, Math.ceil(countOf(list.path) / 20));
  for (const page of [1, pages])
    cases.push({ label: list.label.replace(/ /g, '_'), page, url: new URL(list.address(page), server.url).href, times: [], bytes: 0 });
}
try {
  for (let i = 0; i < runs; ++i) {
    for (const shown of cases) {
      const context = await browser.newContext();
      let fetched = 0;
      context.on('requestfinished', async (request) => {
        const url = new URL(request.url());
        if (url.pathname.endsWith('.xml') || url.pathname.endsWith('.offsets'))
          fetched += (await request.sizes().catch(() => ({ responseBodySize: 0 }))).responseBodySize;
      });
      const { tab, ms } = await openShown(context, shown.url, 'main .post-item');
      shown.times.push(ms);
      await tab.waitForTimeout(200);
      shown.bytes = Math.max(shown.bytes, fetched);
      await context.close();
    }
  }
  for (const { label, page, times, bytes } of cases) {
    times.sort((a, b) => a - b);
    console.log(server.kind, label, page, times[Math.floor(times.length / 2)].toFixed(1), (bytes / 1024).toFixed(0));
  }
} finally {
  await browser.close();
  await server.close();
  await reference?.close();
}
