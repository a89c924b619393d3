// When a page shows something, by the page's own clock from the start of navigation, without the
// bench running script in the page while it loads: a script set up before the page's own records
// the first animation frame after SELECTOR matches and tells it on the console (polling from the
// bench would evaluate its own script in the page, which costs a fresh page 15-20 ms of its main
// thread before the page's modules run).
const MARK = 'mdindex-bench-shown';

// Opens `url` in a new tab of `context` and resolves to { tab, ms } once `selector` is shown.
export async function openShown(context, url, selector, timeoutMs = 120_000) {
  await context.addInitScript(({ wanted, mark }) => {
    const observer = new MutationObserver(() => {
      if (!document.querySelector(wanted)) return;
      observer.disconnect();
      requestAnimationFrame(() => console.debug(mark, performance.now()));
    });
    observer.observe(document, { childList: true, subtree: true });
  }, { wanted: selector, mark: MARK });
  const tab = await context.newPage();
  const shown = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${url}: ${selector} not shown within ${timeoutMs} ms`)), timeoutMs);
    tab.on('console', (message) => {
      const [mark, ms] = message.text().split(' ');
      if (mark !== MARK) return;
      clearTimeout(timer);
      resolve(Number(ms));
    });
  });
  await tab.goto(url, { waitUntil: 'commit' });
  return { tab, ms: await shown };
}
