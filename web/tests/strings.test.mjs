// The language tables: every table has exactly English's keys, with functions where English has
// them, and every key the front end asks for (t('KEY'), data-text="KEY" ...) is in English.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { WEB_DIR } from './support/harness.mjs';

const ASSETS = join(WEB_DIR, 'assets');
const LANGUAGES = readdirSync(join(ASSETS, 'lang')).filter((name) => name.endsWith('.js'));
const en = (await import(join(ASSETS, 'lang/en.js'))).default;

function keysAsked() {
  const asked = new Set();
  const sources = [...readdirSync(ASSETS).filter((name) => name.endsWith('.js')).map((name) => join(ASSETS, name)),
    join(WEB_DIR, 'index.html'), join(WEB_DIR, '404.html')];
  for (const file of sources) {
    let text;
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const [, key] of text.matchAll(/\bt\('([a-z][A-Za-z0-9]*)'/g)) asked.add(key);
    for (const [, key] of text.matchAll(/data-(?:text|label|placeholder)="([a-z][A-Za-z0-9]*)"/g)) asked.add(key);
    // Keys handed to a helper that calls t(): countLine(n, 'postCount') and the like.
    for (const [, key] of text.matchAll(/countLine\([^,]+, '([A-Za-z0-9]+)'\)/g)) asked.add(key);
  }
  return [...asked].sort();
}

describe('language tables', () => {
  it('there are tables for en and zh-CN', () => {
    assert.deepEqual(['en.js', 'zh-CN.js'].filter((name) => LANGUAGES.includes(name)), ['en.js', 'zh-CN.js']);
  });

  for (const name of LANGUAGES.filter((name) => name !== 'en.js')) {
    it(`${name} has the keys of en.js, each of the same kind`, async () => {
      const table = (await import(join(ASSETS, 'lang', name))).default;
      assert.deepEqual(Object.keys(table).sort(), Object.keys(en).sort());
      for (const [key, value] of Object.entries(table)) {
        assert.equal(typeof value, typeof en[key], key);
        if (typeof value === 'function') assert.equal(value.length, en[key].length, key);
      }
    });
  }

  it('every key the pages ask for is in en.js', () => {
    const asked = keysAsked();
    assert.ok(asked.length > 40, `only ${asked.length} keys found: the patterns above no longer match the sources`);
    assert.deepEqual(asked.filter((key) => !(key in en)), []);
  });
});
