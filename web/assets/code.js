// Code blocks of a rendered post: a block whose fence names a language highlight.js knows is
// highlighted (unlabelled blocks stay plain: no guessing), and every block gets a copy button.
// highlight.js's core is fetched only by a page that has such a block, with the grammars of the
// languages it shows and no others.
import { t } from './strings.js';
import grammarNames from './vendor/highlight/languages.js';
import { el } from './view.js';

// The names a fence may use, each to its grammar's module: a small generated map that comes with
// this module, so that the core and the grammars a page needs are then fetched at once.
const GRAMMARS = new Map(Object.entries(grammarNames));
let core = null;
const loadCore = () => (core ??= import('./vendor/highlight/core.min.js').then((module) => module.default));
// Only a file name from the map is ever imported.
const grammars = new Map();
function loadGrammar(file) {
  if (!grammars.has(file)) grammars.set(file, import(`./vendor/highlight/languages/${file}.min.js`).then((module) => module.default));
  return grammars.get(file);
}

// markdown-it writes a fence's first word as class="language-WORD".
function fenceLanguage(code) {
  const name = [...code.classList].find((name) => name.startsWith('language-'));
  return name ? name.slice('language-'.length) : '';
}

// highlight.js escapes the code's text itself and adds only <span class="...">; its answer is
// parsed inert and used only when that is all it holds.
function onlyClassedSpans(fragment) {
  return [...fragment.querySelectorAll('*')].every((node) => node.tagName === 'SPAN' &&
    [...node.attributes].every((attribute) => attribute.name === 'class'));
}

function highlight(hljs, code, language) {
  const template = document.createElement('template');
  template.innerHTML = hljs.highlight(code.textContent, { language, ignoreIllegals: true }).value;
  if (!onlyClassedSpans(template.content)) return;
  code.replaceChildren(template.content);
  code.classList.add('hljs');
}

function copyButton(code) {
  const button = el('button', { type: 'button', class: 'copy-code' }, t('copyCode'));
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(code.textContent);
      button.textContent = t('codeCopied');
    } catch {
      button.textContent = t('copyFailed');
    }
    setTimeout(() => { button.textContent = t('copyCode'); }, 2000);
  });
  return button;
}

export async function decorateCode(body) {
  const blocks = [...body.querySelectorAll('pre > code')];
  const labelled = blocks.filter((code) => fenceLanguage(code) !== '');
  if (labelled.length > 0) {
    const files = labelled.map((code) => GRAMMARS.get(fenceLanguage(code).toLowerCase()) ?? null);
    const [hljs, ...loaded] = await Promise.all([loadCore(), ...files.map((file) => file && loadGrammar(file).catch(() => null))]);
    labelled.forEach((code, i) => {
      if (!loaded[i]) return;
      try {
        if (!hljs.getLanguage(files[i])) hljs.registerLanguage(files[i], loaded[i]);
        highlight(hljs, code, files[i]);
      } catch {
        // A grammar that fails on this text leaves the block plain.
      }
    });
  }
  // The clipboard is there only on https and the loopback.
  if (!navigator.clipboard) return;
  for (const code of blocks) {
    const pre = code.parentElement;
    const block = el('div', { class: 'code-block' });
    pre.replaceWith(block);
    block.append(copyButton(code), pre);
  }
}
