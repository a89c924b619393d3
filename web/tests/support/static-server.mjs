// A loopback-only static server for the tests when mdindex-serve is not built: its path rules
// (front end from web/, the rest from the site root), no /search and no /events, as on a static
// host. It can send chosen files slowly and count what it sent, to see where a reader stopped.
import { createServer } from 'node:http';
import { createReadStream } from 'node:fs';
import { readFile, realpath, stat } from 'node:fs/promises';
import { pipeline } from 'node:stream/promises';
import { extname, join, sep } from 'node:path';

const TYPES = {
  '.xml': 'application/xml; charset=utf-8',
  '.md': 'text/markdown; charset=utf-8',
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

const CSP = "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// The file a request path names, or null: no empty, dot or hidden segment, nothing that resolves
// (through a link) outside its folder.
async function resolveFile(urlPath, siteRoot, webDir) {
  let path;
  try {
    path = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (path === '/' || path === '/index.html') return join(webDir, 'index.html');
  const segments = path.slice(1).split('/');
  if (path.includes('\0') || segments.some((s) => s === '' || s.startsWith('.'))) return null;
  const root = segments[0] === 'assets' ? webDir : siteRoot;
  const file = join(root, ...segments);
  try {
    const real = await realpath(file);
    const realRoot = await realpath(root);
    if (!real.startsWith(realRoot + sep) || !(await stat(real)).isFile()) return null;
    return real;
  } catch {
    return null;
  }
}

// Sends `file` 16 KB every 50 ms, adding what went out to sent[urlPath].
async function sendSlowly(file, response, sent, urlPath) {
  sent[urlPath] = 0;
  for await (const chunk of createReadStream(file, { highWaterMark: 16 * 1024 })) {
    if (response.destroyed) return;
    response.write(chunk);
    sent[urlPath] += chunk.length;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  response.end();
}

// `slow`: URL paths sent with sendSlowly; `sent`: the object it counts in; `notFoundPage`: an
// unknown path is answered with web/404.html (status 404), as many static hosts do.
export async function startStaticServer(siteRoot, webDir, { slow = [], sent = {}, notFoundPage = false } = {}) {
  const server = createServer(async (request, response) => {
    response.setHeader('X-Content-Type-Options', 'nosniff');
    response.setHeader('Cache-Control', 'no-cache');
    const urlPath = new URL(request.url, 'http://127.0.0.1').pathname;
    const file = request.method === 'GET' || request.method === 'HEAD' ? await resolveFile(urlPath, siteRoot, webDir) : null;
    if (file === null && notFoundPage) {
      response.writeHead(404, { 'Content-Type': TYPES['.html'], 'Content-Security-Policy': CSP });
      response.end(await readFile(join(webDir, '404.html')));
      return;
    }
    if (file === null) {
      response.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      response.end('not found\n');
      return;
    }
    const type = TYPES[extname(file).toLowerCase()] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Last-Modified': (await stat(file)).mtime.toUTCString() };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = CSP;
    response.writeHead(200, headers);
    if (request.method === 'HEAD') response.end();
    else if (slow.includes(urlPath)) await sendSlowly(file, response, sent, urlPath);
    // Streamed, so a reader that stops early (a long post list) stops the read too.
    else await pipeline(createReadStream(file), response).catch(() => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
