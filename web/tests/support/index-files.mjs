// Reads index files in the tests, with a parser of their line formats of its own (not the front
// end's), so a page can be compared with what the file lists.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

export function decodeXml(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, name) => {
    if (name.startsWith('#x')) return String.fromCodePoint(parseInt(name.slice(2), 16));
    if (name.startsWith('#')) return String.fromCodePoint(parseInt(name.slice(1), 10));
    return ENTITIES[name] ?? whole;
  });
}

const ITEM = /^\t\t<item date="([^"]*)" update="([^"]*)" title="([^"]*)" tags="([^"]*)">([^<]*)<\/item>$/;

export function readPostList(siteRoot, path) {
  const lines = readFileSync(join(siteRoot, path), 'utf8').split('\n');
  const count = Number(/^\t<num>(\d+)<\/num>$/.exec(lines[2])[1]);
  const items = lines.filter((line) => line.startsWith('\t\t<item ')).map((line) => {
    const [, date, update, title, tags, path] = ITEM.exec(line).map(decodeXml);
    return { date, update, title, tags: tags.split(' ').filter(Boolean), path };
  });
  return { count, items };
}

export function readTags(siteRoot) {
  return [...readFileSync(join(siteRoot, '_post/tag.xml'), 'utf8').matchAll(/<item number="(\d+)" >([^<]*)<\/item>/g)]
    .map(([, count, tag]) => ({ tag: decodeXml(tag), count: Number(count) }));
}

export function readClasses(siteRoot) {
  const text = readFileSync(join(siteRoot, '_post/class.xml'), 'utf8');
  return [...text.matchAll(/<main>([^<]*)<\/main>\n\t\t<sub>\n((?:\t\t\t<item>[^<]*<\/item>\n)*)/g)].map(([, main, subs]) => ({
    main: decodeXml(main),
    subs: [...subs.matchAll(/<item>([^<]*)<\/item>/g)].map(([, sub]) => decodeXml(sub)),
  }));
}

export function readSitemapLocations(siteRoot) {
  return [...readFileSync(join(siteRoot, 'sitemap.xml'), 'utf8').matchAll(/<loc>([^<]*)<\/loc>/g)].map(([, loc]) => decodeXml(loc));
}

// Byte-wise percent-encoding of everything but A-Z a-z 0-9 - . _ ~ /.
export function encodePath(path) {
  return [...Buffer.from(path, 'utf8')].map((byte) => {
    const c = String.fromCharCode(byte);
    return /[A-Za-z0-9\-._~/]/.test(c) ? c : '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }).join('');
}
