// Sets up what a browser test needs: a site root made with the real `mdindex update`, a server for
// it on a loopback port (mdindex-serve when there is one, else the static server beside this
// file), and headless Debian Chromium through playwright-core.
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStaticServer } from './static-server.mjs';

export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const WEB_DIR = join(REPO, 'web');
const BUILD = process.env.MDINDEX_BUILD ? resolve(REPO, process.env.MDINDEX_BUILD) : join(REPO, 'build');
const MDINDEX = process.env.MDINDEX ?? join(BUILD, 'mdindex');

function findServe() {
  if (process.env.MDINDEX_SERVE) return process.env.MDINDEX_SERVE;
  const built = join(BUILD, 'mdindex-serve');
  return existsSync(built) ? built : null;
}

export const SERVE = findServe();
export const HAS_SERVER = SERVE !== null;
export const NEEDS_SERVER = HAS_SERVER ? false : 'needs mdindex-serve (/search, /events): set MDINDEX_SERVE or build build/mdindex-serve';

export function runUpdate(siteRoot) {
  const run = spawnSync(MDINDEX, ['update'], { cwd: siteRoot, encoding: 'utf8', timeout: 120_000 });
  if (run.status !== 1) throw new Error(`${MDINDEX}: update in ${siteRoot} ended with ${run.status}: ${run.stderr}`);
}

// A fresh copy of examples/site with `prepare(siteRoot)` applied, then updated.
export function makeSite(prepare = () => {}) {
  const siteRoot = mkdtempSync(join(tmpdir(), 'mdindex-web-'));
  cpSync(join(REPO, 'examples/site'), siteRoot, { recursive: true });
  prepare(siteRoot);
  runUpdate(siteRoot);
  return siteRoot;
}

export function removeSite(siteRoot) {
  rmSync(siteRoot, { recursive: true, force: true });
}

async function freePort() {
  const probe = createServer();
  await new Promise((resolve, reject) => probe.once('error', reject).listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// Starts mdindex-serve and waits (bounded) for its "serving DIR at URL" line.
async function startServe(siteRoot) {
  const port = await freePort();
  const child = spawn(SERVE, ['--root', siteRoot, '--port', String(port)], {
    env: { ...process.env, MDINDEX_WEB_DIR: WEB_DIR, PATH: `${BUILD}${delimiter}${process.env.PATH}` },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${SERVE}: no "serving" line within 10 s`)), 10_000);
    let seen = '';
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = /serving .* at (http:\/\/127\.0\.0\.1:\d+\/)/.exec(seen);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once('exit', (status) => {
      clearTimeout(timer);
      reject(new Error(`${SERVE}: exited with ${status} before serving`));
    });
  });
  child.stdout.resume();
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    url,
    kind: 'mdindex-serve',
    close: async () => {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// `static: true` asks for the static server even when mdindex-serve is there; `slow`, `sent` and
// `notFoundPage` go to it (startStaticServer).
// `webDir`: a front end other than web/ for the static server (a published copy).
export async function serveSite(siteRoot, { static: staticOnly = false, slow, sent, notFoundPage, webDir = WEB_DIR } = {}) {
  if (HAS_SERVER && !staticOnly) return startServe(siteRoot);
  return { ...(await startStaticServer(siteRoot, webDir, { slow, sent, notFoundPage })), kind: 'static' };
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (existsSync(join(folder, name))) return join(folder, name);
    }
  }
  return '/usr/bin/chromium';
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    timeout: 30_000,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-gpu', '--disable-quic'],
  });
}

// The server and the browser a test file works with (and a recorded page with `tab`), and one
// close() that ends them and removes the site.
export async function openSession(siteRoot, { tab: withTab = false } = {}) {
  const server = await serveSite(siteRoot);
  const browser = await launchBrowser();
  const tab = withTab ? await openRecordedPage(browser) : undefined;
  return {
    server, browser, tab,
    async close() {
      await tab?.close();
      await browser?.close();
      await server?.close();
      removeSite(siteRoot);
    },
  };
}

// A page that records what it asks for and what it says: requests, dialogs, console errors,
// uncaught exceptions. Dialogs are dismissed so a hostile script could not block the test.
export async function openRecordedPage(browser, options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  const record = { requests: [], dialogs: [], consoleErrors: [], pageErrors: [] };
  page.on('request', (request) => record.requests.push(request.url()));
  page.on('dialog', (dialog) => {
    record.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on('console', (message) => {
    if (message.type() === 'error') record.consoleErrors.push({ text: message.text(), url: message.location().url });
  });
  page.on('pageerror', (error) => record.pageErrors.push(String(error)));
  return { page, record, close: () => context.close() };
}

// Opens `address` (relative to the served site) and waits until the page has drawn it.
export async function openAddress(page, base, address) {
  await page.goto(new URL(address, base).href);
  await page.waitForSelector('html[data-ready] main:not([aria-busy])');
}

// Waits until an in-page navigation has drawn its page.
export async function settled(page) {
  await page.waitForSelector('main:not([aria-busy])');
}

// What the post list on the page shows, item by item.
export function shownItems(page) {
  return page.$$eval('.post-item', (items) => items.map((item) => ({
    title: item.querySelector('.post-title a').textContent,
    href: item.querySelector('.post-title a').getAttribute('href'),
    date: item.querySelector('.date time')?.textContent ?? '',
    update: item.querySelector('.update time')?.textContent ?? '',
    tags: [...item.querySelectorAll('.tags .tag')].map((tag) => tag.textContent),
  })));
}

export function runSearch(siteRoot, keyword) {
  const run = spawnSync(MDINDEX, ['search', keyword], { cwd: siteRoot, encoding: 'utf8', timeout: 60_000 });
  if (run.status !== 1) throw new Error(`${MDINDEX}: search ${keyword} ended with ${run.status}: ${run.stderr}`);
}
