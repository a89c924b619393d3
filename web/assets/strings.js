// The interface's words: one table per language in lang/, picked by config.xml's <lang>. A page
// module asks t(KEY, ...values) and never writes a word of its own; a key the chosen table lacks
// falls back to English, so a new string can land in en.js first.
import en from './lang/en.js';

// Each table's module, by the language tag it answers; a site language matches a table by its
// whole tag first (zh-TW would get its own table), then by its first part (en-GB -> en).
const TABLES = {
  'en': () => Promise.resolve({ default: en }),
  'zh-CN': () => import('./lang/zh-CN.js'),
};

let table = en;
let tableName = 'en';

export function tableFor(lang) {
  const wanted = (lang ?? '').toLowerCase();
  const names = Object.keys(TABLES);
  return names.find((name) => name.toLowerCase() === wanted) ??
    names.find((name) => name.toLowerCase().split('-')[0] === wanted.split('-')[0]) ?? 'en';
}

// Loads the table for `lang` and makes it the one t() reads; resolves to its name.
export async function useLanguage(lang) {
  const name = tableFor(lang);
  if (name !== tableName) {
    table = { ...en, ...(await TABLES[name]()).default };
    tableName = name;
  }
  return name;
}

// The text of `key`: a table's value is a string, or a function of the values the page gives it
// (a count, a name, an element to place in the sentence), which may answer a list of parts.
export function t(key, ...values) {
  const value = table[key];
  if (value === undefined) throw new Error(`no interface string "${key}"`);
  return typeof value === 'function' ? value(...values) : value;
}

// The page shell's own words: an element with data-text="KEY" gets t(KEY, ...its child elements)
// as its content; data-label and data-placeholder set those attributes.
export function translateShell(root) {
  for (const node of root.querySelectorAll('[data-text]')) node.replaceChildren(...[t(node.dataset.text, ...node.children)].flat());
  for (const node of root.querySelectorAll('[data-label]')) node.setAttribute('aria-label', t(node.dataset.label));
  for (const node of root.querySelectorAll('[data-placeholder]')) node.setAttribute('placeholder', t(node.dataset.placeholder));
}
