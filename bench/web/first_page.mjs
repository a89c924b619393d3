// Times how long the home page of a site root takes to show its first page of posts in headless
// Chromium: each run in a fresh browser context (nothing cached), measured by the page's own
// clock from the start of navigation (shown.mjs). Prints "SERVER MEDIAN_MS MIN_MS MAX_MS".
// Usage: node bench/web/first_page.mjs SITE_ROOT RUNS
import { launchBrowser, serveSite } from '../../web/tests/support/harness.mjs';
import { openShown } from './shown.mjs';

const [siteRoot, runsText] = process.argv.slice(2);
const runs = Number(runsText ?? 7);
const server = await serveSite(siteRoot);
const browser = await launchBrowser();
const times = [];
try {
  for (let i = 0; i < runs; ++i) {
    const context = await browser.newContext();
    times.push((await openShown(context, server.url, 'main .post-item')).ms);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
times.sort((a, b) => a - b);
console.log(server.kind, times[Math.floor(times.length / 2)].toFixed(1), times[0].toFixed(1), times.at(-1).toFixed(1));
