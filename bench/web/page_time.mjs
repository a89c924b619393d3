// Times how long one page of a site root takes to show `SELECTOR` in headless Chromium: each run in
// a fresh browser context (nothing cached), measured by the page's own clock from the start of
// navigation (shown.mjs); says too whether the page fetched highlight.js (a post asks for it before it is
// drawn, so by the time SELECTOR shows). Prints
// "SERVER MEDIAN_MS MIN_MS MAX_MS HIGHLIGHT_FETCHED(yes|no)".
// Usage: node bench/web/page_time.mjs SITE_ROOT RUNS ADDRESS SELECTOR
import { launchBrowser, serveSite } from '../../web/tests/support/harness.mjs';
import { openShown } from './shown.mjs';

const [siteRoot, runsText, address, selector] = process.argv.slice(2);
const runs = Number(runsText ?? 7);
const server = await serveSite(siteRoot);
const browser = await launchBrowser();
const times = [];
let fetched = false;
try {
  for (let i = 0; i < runs; ++i) {
    const context = await browser.newContext();
    context.on('request', (request) => { fetched ||= request.url().endsWith('/vendor/highlight/core.min.js'); });
    times.push((await openShown(context, new URL(address, server.url).href, selector)).ms);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
times.sort((a, b) => a - b);
console.log(server.kind, times[Math.floor(times.length / 2)].toFixed(1), times[0].toFixed(1), times.at(-1).toFixed(1), fetched ? 'yes' : 'no');
