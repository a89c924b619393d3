// Where the time of one page goes: opens ADDRESS of a site root in a fresh browser context, waits
// for the items (or SELECTOR) shown (shown.mjs), and prints the navigation's and every fetched resource's
// start, first byte and end (ms from navigation start) and body size, in order of start.
// Usage: node bench/web/page_trace.mjs SITE_ROOT ADDRESS [SELECTOR] [RUNS]
import { launchBrowser, serveSite } from '../../web/tests/support/harness.mjs';
import { openShown } from './shown.mjs';

const [siteRoot, address, selector = 'main .post-item', runsText = '3'] = process.argv.slice(2);
const server = await serveSite(siteRoot);
const browser = await launchBrowser();
try {
  for (let run = 0; run < Number(runsText); ++run) {
    const context = await browser.newContext();
    const { tab, ms: at } = await openShown(context, new URL(address, server.url).href, selector);
    await tab.waitForTimeout(100);
    const entries = await tab.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const rows = [{ name: 'document', startTime: 0, requestStart: nav.requestStart, responseStart: nav.responseStart, responseEnd: nav.responseEnd, size: nav.encodedBodySize },
        { name: 'domInteractive', startTime: nav.domInteractive }, { name: 'domContentLoaded', startTime: nav.domContentLoadedEventEnd }];
      for (const e of performance.getEntriesByType('resource')) {
        rows.push({ name: e.name.replace(location.origin, ''), startTime: e.startTime, requestStart: e.requestStart, responseStart: e.responseStart, responseEnd: e.responseEnd, size: e.encodedBodySize });
      }
      return rows.sort((a, b) => a.startTime - b.startTime);
    });
    console.log(`run ${run + 1}: shown at ${at.toFixed(1)} ms`);
    for (const e of entries) {
      const f = (v) => (v === undefined ? '' : v.toFixed(1));
      console.log(`  ${f(e.startTime).padStart(7)} ${f(e.responseStart).padStart(7)} ${f(e.responseEnd).padStart(7)} ${String(e.size ?? '').padStart(8)}  ${e.name.slice(0, 90)}`);
    }
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
