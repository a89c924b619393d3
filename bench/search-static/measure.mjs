// Times the first page of search hits in headless Chromium on a static host: each run in a fresh
// browser context that has loaded the search page once (the front end's own files are cached,
// the index and the posts are not), measured by the page's clock from the start of navigation
// to the hits shown; the bytes are what the search worker fetched. Then one full scan: every
// post read by the search worker, as a search without an index reads them (the rare word).
// Usage: node bench/search-static/measure.mjs OUT RUNS ADDRESS...   (OUT: mdindex-publish's output)
// Prints one line per address: "ADDRESS MEDIAN_MS MIN_MS MAX_MS KB_FETCHED HITS", then
// "full-scan MS KB POSTS" (unless FULL_SCAN=0).
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser } from '../../web/tests/support/harness.mjs';
import { startStaticServer } from '../../web/tests/support/static-server.mjs';

const [siteRoot, runsText, ...addresses] = process.argv.slice(2);
const runs = Number(runsText ?? 5);
// BENCH_URL: a server of the site already running (run.sh starts nginx when it is there).
const server = process.env.BENCH_URL ? { url: process.env.BENCH_URL, close: async () => {} } : await startStaticServer(siteRoot, siteRoot);
const browser = await launchBrowser();

async function warmPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(new URL('?do=search', server.url).href);
  await page.waitForSelector('main:not([aria-busy])');
  return { context, page };
}

try {
  for (const address of addresses) {
    const times = [];
    let fetched = 0;
    let hits = 0;
    for (let i = 0; i < runs; ++i) {
      const { context, page } = await warmPage();
      await page.goto(new URL(address, server.url).href, { waitUntil: 'commit' });
      const shown = await page.waitForFunction(() => document.querySelector('.search-results[data-state=done]') && performance.now(),
        null, { timeout: 120_000, polling: 'raf' });
      times.push(await shown.jsonValue());
      fetched = Number(await page.getAttribute('.search-results', 'data-fetched'));
      hits = await page.locator('.search-results .post-item').count();
      await context.close();
    }
    times.sort((a, b) => a - b);
    console.log(address, times[Math.floor(times.length / 2)].toFixed(0), times[0].toFixed(0), times.at(-1).toFixed(0),
      (fetched / 1024).toFixed(0), hits);
  }
  // The full scan: every post of the catalogue, fetched by the page (FULL_SCAN=0 leaves it out:
  // at a million posts it takes about half an hour).
  if (process.env.FULL_SCAN !== '0') {
    const manifest = JSON.parse(readFileSync(join(siteRoot, '_search/manifest.json'), 'utf8'));
    const paths = [];
    for (let chunk = 0; chunk * manifest.chunkPosts < manifest.basePosts; ++chunk) {
      for (const line of readFileSync(join(siteRoot, `_search/b${manifest.generation}/c/${chunk}.txt`), 'utf8').split('\n')) {
        if (line) paths.push(line.split('\t')[1]);
      }
    }
    const { context, page } = await warmPage();
    const scan = await page.evaluate((list) => new Promise((resolve) => {
      const start = performance.now();
      const worker = new Worker(new URL('assets/search-worker.js', document.baseURI), { type: 'module' });
      worker.onmessage = ({ data }) => {
        if (data.type !== 'progress') resolve({ ms: performance.now() - start, bytes: data.fetched, hits: data.hits?.length });
      };
      worker.postMessage({ mode: 'words', query: 'quasar', page: 1, siteUrl: document.baseURI, paths: list });
    }), paths);
    console.log('full-scan', scan.ms.toFixed(0), (scan.bytes / 1024).toFixed(0), paths.length);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
