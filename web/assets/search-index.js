// Reads the static search index that mdindex-publish writes in _search/ (its layout is described
// in src/search_index/static_index.hpp): the manifest, posting list shards fetched as a query
// needs them, catalogue chunks of 128 posts, and the delta of posts changed since the base.
// Ids: a base post's id is its walk position when the base was built; a delta post's id follows.

import { INDEX_FOLDER } from './index-files.js';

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

// Hands each id of a delta list (LEB128 gaps, the first from 0) to `visit(id, n)` in order, n
// counting from 0; returns how many there were.
function eachGapId(bytes, entry, visit) {
  let n = 0;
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
    } while (byte & 0x80 && at < end);
    id = n === 0 ? gap : id + gap;
    visit(id, n);
    n += 1;
  }
  return n;
}

// A delta list as sorted ids.
function decodeGaps(bytes, entry) {
  const ids = new Int32Array(entry.count);
  const n = eachGapId(bytes, entry, (id, at) => {
    ids[at] = id;
  });
  return ids.subarray(0, n);
}

function popcount(word) {
  let v = word - ((word >>> 1) & 0x55555555);
  v = (v & 0x33333333) + ((v >>> 2) & 0x33333333);
  return (Math.imul((v + (v >>> 4)) & 0x0f0f0f0f, 0x01010101) >>> 24);
}

function intersectSorted(a, b) {
  const out = new Int32Array(Math.min(a.length, b.length));
  let n = 0;
  for (let i = 0, j = 0; i < a.length && j < b.length;) {
    if (a[i] < b[j]) i += 1;
    else if (a[i] > b[j]) j += 1;
    else {
      out[n++] = a[i];
      i += 1;
      j += 1;
    }
  }
  return out.subarray(0, n);
}

function uniteSorted(a, b) {
  const out = new Int32Array(a.length + b.length);
  let n = 0;
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (j >= b.length || (i < a.length && a[i] < b[j])) out[n++] = a[i++];
    else if (i >= a.length || b[j] < a[i]) out[n++] = b[j++];
    else {
      out[n++] = a[i++];
      j += 1;
    }
  }
  return out.subarray(0, n);
}

// A set of posts: the base's as a bitmap of ids laid out as the index stores one (bit id % 8 of
// byte id / 8), whatever share of the base it holds, so that the lists of common trigrams are
// joined 32 bits at a time and nothing is spent on ids before they are asked for; the delta's,
// few, as sorted ids. Words are only ever joined whole, so the host's byte order does not matter.
export class PostSet {
  constructor(words, delta) {
    this.words = words; // Uint32Array over the bitmap's bytes
    this.bits = new Uint8Array(words.buffer, words.byteOffset, words.byteLength);
    this.delta = delta; // Int32Array, sorted
  }

  // An empty set of a base of `basePosts` posts.
  static empty(basePosts) {
    return new PostSet(new Uint32Array(Math.ceil(basePosts / 32)), new Int32Array(0));
  }

  get size() {
    let n = this.delta.length;
    for (let w = 0; w < this.words.length; w += 1) if (this.words[w] !== 0) n += popcount(this.words[w]);
    return n;
  }

  and(other) {
    return this.copy().narrow(other);
  }

  copy() {
    return new PostSet(this.words.slice(), this.delta);
  }

  // Keeps only what `other` holds too; a shorter bitmap than this one holds nothing past its end.
  narrow(other) {
    const { words } = this;
    const shared = Math.min(words.length, other.words.length);
    for (let w = 0; w < shared; w += 1) words[w] &= other.words[w];
    words.fill(0, shared);
    this.delta = intersectSorted(this.delta, other.delta);
    return this;
  }

  unite(other) {
    const { words } = this;
    const shared = Math.min(words.length, other.words.length);
    for (let w = 0; w < shared; w += 1) words[w] |= other.words[w];
    this.delta = uniteSorted(this.delta, other.delta);
    return this;
  }

  remove(id) {
    this.bits[id >>> 3] &= ~(1 << (id & 7));
  }

  // The base's ids in order.
  * baseIds() {
    const { words, bits } = this;
    for (let w = 0; w < words.length; w += 1) {
      if (words[w] === 0) continue;
      for (let b = 4 * w; b < 4 * w + 4; b += 1) {
        let byte = bits[b];
        while (byte !== 0) {
          yield 8 * b + 31 - Math.clz32(byte & -byte);
          byte &= byte - 1;
        }
      }
    }
  }
}

// The base's posts that a list (stored as a bitmap or as gaps) names, in a set whose words are
// `scratch`; ids from `universe` up are damage.
function baseList(bytes, entry, universe, scratch) {
  scratch.fill(0);
  const set = new PostSet(scratch, new Int32Array(0));
  if (entry.bitmap) {
    set.bits.set(bytes.subarray(entry.offset, entry.offset + Math.min(entry.length, set.bits.length)));
    return set;
  }
  eachGapId(bytes, entry, (id) => {
    if (id >= universe) throw new SearchIndexError('a posting list names a post past the base');
    set.bits[id >>> 3] |= 1 << (id & 7);
  });
  return set;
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
    const empty = { entries: [], walkOrder: [], byId: new Map(), dead: new Set(), lists: new Map(), bytes: new Uint8Array(0) };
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
    empty.walkOrder = [...empty.entries].sort((a, b) => a.anchor - b.anchor || a.sequence - b.sequence);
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

  // The live posts whose text (meta: title and tags) holds every one of `keys`; null when `keys`
  // is empty (no restriction).
  async postsWithAll(keys) {
    if (keys.length === 0) return null;
    const [shards] = await Promise.all([Promise.all(keys.map((key) => this.shard(this.shardOf(key)))), this.ready()]);
    const found = PostSet.empty(this.basePosts);
    const scratch = new Uint32Array(found.words.length);
    keys.forEach((key, k) => {
      const entry = shards[k].table.get(key);
      const deltaEntry = this.delta.lists.get(key);
      const listed = entry ? baseList(shards[k].bytes, entry, this.basePosts, scratch) : PostSet.empty(0);
      listed.delta = deltaEntry ? decodeGaps(this.delta.bytes, deltaEntry) : new Int32Array(0);
      if (k === 0) found.unite(listed);
      else found.narrow(listed);
    });
    for (const id of this.delta.dead) found.remove(id);
    return found;
  }

  // Every live post.
  allPosts() {
    const all = PostSet.empty(this.basePosts);
    all.bits.fill(0xff, 0, this.basePosts >>> 3);
    if (this.basePosts % 8 !== 0) all.bits[this.basePosts >>> 3] = (1 << (this.basePosts % 8)) - 1;
    for (const id of this.delta.dead) all.remove(id);
    all.delta = Int32Array.from(this.delta.entries, (entry) => entry.id);
    return all;
  }

  // The ids of `set` in walk order: a delta post comes after the base post it is anchored to
  // (before every base post when its anchor is -1), delta posts of one anchor in their order.
  * walk(set) {
    const members = new Set(set.delta);
    const delta = this.delta.walkOrder.filter((entry) => members.has(entry.id));
    let d = 0;
    for (const id of set.baseIds()) {
      while (d < delta.length && delta[d].anchor < id) yield delta[d++].id;
      yield id;
    }
    while (d < delta.length) yield delta[d++].id;
  }

  // { path, tags } of a post. A chunk's lines are read as they are asked for: a rare word's
  // candidates need one line of each chunk.
  async post(id) {
    if (id >= this.basePosts) return this.delta.byId.get(id);
    const chunkPosts = this.manifest.chunkPosts;
    const number = Math.floor(id / chunkPosts);
    if (!this.chunks.has(number)) {
      this.chunks.set(number, this.fetcher(this.url(`b${this.manifest.generation}/c/${number}.txt`)).then((bytes) =>
        new TextDecoder().decode(bytes).split('\n')));
    }
    const line = (await this.chunks.get(number))[id - number * chunkPosts];
    if (!line) throw new SearchIndexError(`its catalogue has no post ${id}`);
    return readCatalogueLine(line);
  }
}
