// Renders post Markdown with markdown-it: raw HTML off and its link check on, so a post can
// neither add an element of its own nor link javascript:. Relative links are read from the post's
// folder: a picture is fetched from there, a link to another post opens it in the front end.
import markdownit from './vendor/markdown-it.min.js';
import { isPostPath, percentEncodePath } from './index-files.js';
import { postAddress } from './view.js';

const md = markdownit({ html: false, linkify: false, typographer: false });

const BASE = 'https://site.invalid/';

// The site-root path a relative reference in the post at `postPath` names, or null when it has a
// scheme, a host, or leaves the site root.
function siteRelative(reference, postPath) {
  if (/^[a-zA-Z][a-zA-Z0-9+.-]*:|^\/\/|^#/.test(reference) || reference.startsWith('/')) return null;
  const resolved = new URL(reference, BASE + percentEncodePath(postPath));
  if (resolved.origin !== new URL(BASE).origin) return null;
  try {
    return { path: decodeURIComponent(resolved.pathname.slice(1)), suffix: resolved.search + resolved.hash };
  } catch {
    return null;
  }
}

function rewriteReferences(tokens, postPath) {
  for (const token of tokens) {
    if (token.children) rewriteReferences(token.children, postPath);
    const attribute = token.type === 'image' ? 'src' : token.type === 'link_open' ? 'href' : null;
    const value = attribute && token.attrGet(attribute);
    if (!value) continue;
    const target = siteRelative(value, postPath);
    if (target === null) continue;
    if (token.type === 'link_open' && isPostPath(target.path)) token.attrSet('href', postAddress(target.path));
    else token.attrSet(attribute, percentEncodePath(target.path) + target.suffix);
  }
}

// An HTML fragment of `source`; `postPath` is the site-root path of the file it comes from.
export function renderMarkdown(source, postPath) {
  const tokens = md.parse(source, {});
  rewriteReferences(tokens, postPath);
  return md.renderer.render(tokens, md.options, {});
}

// The markup markdown-it made, as nodes: parsed as an inert template, never run.
export function markdownFragment(source, postPath) {
  const template = document.createElement('template');
  template.innerHTML = renderMarkdown(source, postPath);
  return template.content;
}
