// Times the first page of a search through mdindex-serve (exact mode, ?do=search&re=KEYWORD, which
// the front end asks the server's /search for) in headless Chromium, each run in a fresh browser
// context: from the start of navigation to the hits shown (or the no-hit notice; shown.mjs), and
// the largest JavaScript heap the page used. Prints "KEYWORD MEDIAN_MS HEAP_MB" per keyword.
// The server answers a keyword asked again from the search it already ran, so every run asks
// the keyword with an alternative that matches nothing appended, a new one each run.
// Usage: node bench/web/search_page.mjs SITE_ROOT RUNS KEYWORD...
import { launchBrowser, serveSite } from '../../web/tests/support/harness.mjs';
import { openShown } from './shown.mjs';

const [siteRoot, runsText, ...keywords] = process.argv.slice(2);
const runs = Number(runsText ?? 5);
const server = await serveSite(siteRoot);
const browser = await launchBrowser();
try {
  for (const keyword of keywords) {
    const times = [];
    let heap = 0;
    for (let i = 0; i < runs; ++i) {
      const context = await browser.newContext();
      const fresh = `${keyword}\\|zq${process.pid}x${i}`;
      const { tab, ms } = await openShown(context, new URL(`?do=search&re=${encodeURIComponent(fresh)}`, server.url).href,
        'main .post-item, main .search-notice');
      times.push(ms);
      const session = await context.newCDPSession(tab);
      const { usedSize } = await session.send('Runtime.getHeapUsage');
      heap = Math.max(heap, usedSize);
      await context.close();
    }
    times.sort((a, b) => a - b);
    console.log(keyword.replace(/ /g, '_'), times[Math.floor(times.length / 2)].toFixed(1), (heap / 1e6).toFixed(1));
  }
} finally {
  await browser.close();
  await server.close();
}
