// Code blocks of a rendered post: a block whose fence names a language highlight.js knows is
// highlighted (unlabelled blocks stay plain: no guessing), and every block gets a copy button.
// highlight.js is fetched only by a page that has such a block.
import { t } from './strings.js';
import { el } from './view.js';

let highlighter = null;
const loadHighlighter = () => (highlighter ??= import('./vendor/highlight.min.js').then((module) => module.default));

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
    const hljs = await loadHighlighter();
    for (const code of labelled) {
      const language = fenceLanguage(code);
      try {
        if (hljs.getLanguage(language)) highlight(hljs, code, language);
      } catch {
        // A language it fails on leaves the block plain.
      }
    }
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
