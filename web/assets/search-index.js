// Reads the static search index that mdindex-publish writes in _search/ (its layout is described
// in src/search_index/static_index.hpp): the manifest, posting list shards fetched as a query
// needs them, catalogue chunks of 128 posts, and the delta of posts changed since the base.
// Ids: a base post's id is its walk position when the base was built; a delta post's id follows.

import { INDEX_FOLDER } from './index-files.js';

const DELTA_STRIDE = 2 ** 20; // sort keys: base id x at x * stride, delta posts after their anchor

export class SearchIndexError extends Error {}

function u32(view, at) {
  return view.getUint32(at, true);
}

// A table of lists ("MDT1", rows of key, count, length): key -> { count, offset, length, bitmap }.
function readListTable(bytes, at) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.length < at + 8 || String.fromCharCode(...bytes.subarray(at, at + 4)) !== 'MDT1') {
    throw new SearchIndexError('a posting list table is damaged');
  }
  const rows = u32(view, at + 4);
  let data = at + 8 + 12 * rows;
  const table = new Map();
  for (let r = 0; r < rows; r += 1) {
    const row = at + 8 + 12 * r;
    const stored = u32(view, row + 8);
    const length = stored & 0x7fffffff;
    table.set(u32(view, row), { count: u32(view, row + 4), offset: data, length, bitmap: stored >= 0x80000000 });
    data += length;
  }
  if (data > bytes.length) throw new SearchIndexError('a posting list table is cut short');
  return table;
}

function decodeList(bytes, entry) {
  const ids = new Int32Array(entry.count);
  let n = 0;
  if (entry.bitmap) {
    for (let i = 0; i < entry.length; i += 1) {
      let byte = bytes[entry.offset + i];
      while (byte !== 0) {
        const bit = 31 - Math.clz32(byte & -byte);
        ids[n++] = i * 8 + bit;
        byte &= byte - 1;
      }
    }
    return ids;
  }
  let id = 0;
  let at = entry.offset;
  const end = entry.offset + entry.length;
  while (at < end && n < entry.count) {
    let gap = 0;
    let shift = 0;
    let byte;
    do {
      byte = bytes[at++];
      gap += (byte & 0x7f) * 2 ** shift;
      shift += 7;
    } while (byte & 0x80);
    id = n === 0 ? gap : id + gap;
    ids[n++] = id;
  }
  return ids;
}

// Sorted id lists: what both hold, and what either holds.
export function intersect(a, b) {
  const out = [];
  for (let i = 0, j = 0; i < a.length && j < b.length;) {
    if (a[i] < b[j]) i += 1;
    else if (a[i] > b[j]) j += 1;
    else {
      out.push(a[i]);
      i += 1;
      j += 1;
    }
  }
  return Int32Array.from(out);
}

export function unite(a, b) {
  const out = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (j >= b.length || (i < a.length && a[i] < b[j])) out.push(a[i++]);
    else if (i >= a.length || b[j] < a[i]) out.push(b[j++]);
    else {
      out.push(a[i++]);
      j += 1;
    }
  }
  return Int32Array.from(out);
}

function unescapeField(field) {
  return field.replace(/%([0-9A-F]{2})/g, (_, code) => String.fromCharCode(parseInt(code, 16)));
}

function readCatalogueLine(line) {
  const fields = line.split('\t');
  return { path: unescapeField(fields[1] ?? ''), tags: fields.slice(2).map(unescapeField) };
}

export class StaticSearchIndex {
  constructor(siteUrl, manifest, fetcher) {
    this.siteUrl = siteUrl;
    this.manifest = manifest;
    // (url, { manifest }) -> Promise<Uint8Array>; counts the bytes. The manifest, which the next
    // publish replaces, is asked for afresh and may be missing (null); every other piece, named
    // by its generation or its hash, stays as it is while the manifest names it.
    this.fetcher = fetcher;
    this.basePosts = manifest.basePosts;
    this.shards = new Map();
    this.chunks = new Map();
    this.delta = null;
  }

  // The index of the site at `siteUrl`, or null when it has none.
  static async open(siteUrl, fetcher) {
    let bytes;
    try {
      bytes = await fetcher(new URL(`${INDEX_FOLDER}manifest.json`, siteUrl), { manifest: true });
    } catch (error) {
      if (error.name === 'AbortError') throw error;
      return null;
    }
    if (bytes === null) return null;
    let manifest;
    try {
      manifest = JSON.parse(new TextDecoder().decode(bytes));
    } catch {
      throw new SearchIndexError('its manifest is no JSON');
    }
    if (manifest.format !== 1) throw new SearchIndexError(`its format ${manifest.format} is not one this page reads`);
    const index = new StaticSearchIndex(siteUrl, manifest, fetcher);
    // The delta comes while the first shards are asked for: whatever reads it waits for ready().
    index.deltaRead = index.readDelta();
    index.deltaRead.catch(() => {});
    return index;
  }

  // Resolves once the delta is read (every method but shard() needs it).
  async ready() {
    await this.deltaRead;
  }

  url(relative) {
    return new URL(INDEX_FOLDER + relative, this.siteUrl);
  }

  async readDelta() {
    const empty = { entries: [], byId: new Map(), dead: new Set(), lists: new Map(), bytes: new Uint8Array(0) };
    if (!this.manifest.delta) {
      this.delta = empty;
      return;
    }
    const bytes = await this.fetcher(this.url(this.manifest.delta));
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (bytes.length < 12 || String.fromCharCode(...bytes.subarray(0, 4)) !== 'MDD1') throw new SearchIndexError('its delta is damaged');
    const count = u32(view, 8);
    const decoder = new TextDecoder();
    let at = 12;
    for (let e = 0; e < count; e += 1) {
      const id = u32(view, at);
      const anchor = view.getInt32(at + 4, true);
      const length = u32(view, at + 8);
      const post = readCatalogueLine(decoder.decode(bytes.subarray(at + 12, at + 12 + length)).replace(/\n$/, ''));
      const entry = { id, anchor, sequence: e, ...post };
      empty.entries.push(entry);
      empty.byId.set(id, entry);
      at += 12 + length;
    }
    const deadCount = u32(view, at);
    for (let d = 0; d < deadCount; d += 1) empty.dead.add(u32(view, at + 4 + 4 * d));
    empty.lists = readListTable(bytes, at + 4 + 4 * deadCount);
    empty.bytes = bytes;
    this.delta = empty;
  }

  get postCount() {
    return this.manifest.posts;
  }

  shardOf(key) {
    const bits = this.manifest.shardBits;
    if (bits === 0) return 0;
    return (Math.imul(key >>> 1, 0x9e3779b1) >>> 0) >>> (32 - bits);
  }

  async shard(number) {
    if (!this.shards.has(number)) {
      this.shards.set(number, this.fetcher(this.url(`b${this.manifest.generation}/t/${number}.bin`)).then((bytes) => ({ bytes, table: readListTable(bytes, 0) })));
    }
    return this.shards.get(number);
  }

  // The live posts whose text (meta: title and tags) holds every one of `keys`, sorted by id;
  // null when `keys` is empty (no restriction).
  async postsWithAll(keys) {
    if (keys.length === 0) return null;
    const [shards] = await Promise.all([Promise.all(keys.map((key) => this.shard(this.shardOf(key)))), this.ready()]);
    let base = null;
    let delta = null;
    keys.forEach((key, k) => {
      const entry = shards[k].table.get(key);
      const ids = entry ? decodeList(shards[k].bytes, entry) : new Int32Array(0);
      base = base === null ? ids : intersect(base, ids);
      const deltaEntry = this.delta.lists.get(key);
      const added = deltaEntry ? decodeList(this.delta.bytes, deltaEntry) : new Int32Array(0);
      delta = delta === null ? added : intersect(delta, added);
    });
    const live = base.filter((id) => !this.delta.dead.has(id));
    return unite(live, delta);
  }

  // Every live post's id.
  allPosts() {
    const ids = [];
    for (let id = 0; id < this.basePosts; id += 1) if (!this.delta.dead.has(id)) ids.push(id);
    for (const entry of this.delta.entries) ids.push(entry.id);
    return Int32Array.from(ids);
  }

  sortKey(id) {
    if (id < this.basePosts) return id * DELTA_STRIDE;
    const entry = this.delta.byId.get(id);
    return entry.anchor * DELTA_STRIDE + 1 + entry.sequence;
  }

  inWalkOrder(ids) {
    return [...ids].sort((a, b) => this.sortKey(a) - this.sortKey(b));
  }

  // { path, tags } of a post.
  async post(id) {
    if (id >= this.basePosts) return this.delta.byId.get(id);
    const chunkPosts = this.manifest.chunkPosts;
    const number = Math.floor(id / chunkPosts);
    if (!this.chunks.has(number)) {
      this.chunks.set(number, this.fetcher(this.url(`b${this.manifest.generation}/c/${number}.txt`)).then((bytes) =>
        new TextDecoder().decode(bytes).split('\n').filter((line) => line !== '').map(readCatalogueLine)));
    }
    const chunk = await this.chunks.get(number);
    const post = chunk[id - number * chunkPosts];
    if (!post) throw new SearchIndexError(`its catalogue has no post ${id}`);
    return post;
  }
}
