// Posts the browser tests add to a copy of examples/site: readers' names (CJK, "<", a root
// about.md), hostile names and bodies, and long lists.
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

function writePost(siteRoot, path, text, mtime) {
  const file = join(siteRoot, path);
  mkdirSync(join(file, '..'), { recursive: true });
  writeFileSync(file, text);
  if (mtime) utimesSync(file, mtime, mtime);
}

export const CJK_POST = '_post/随笔/春天/花 <开> 了.md';
export const CJK_PICTURE = '_post/随笔/春天/flower.svg';
const FLOWER_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">' +
  '<g fill="#f4a6c0">' + [0, 72, 144, 216, 288].map((a) => `<circle cx="48" cy="26" r="17" transform="rotate(${a} 48 48)"/>`).join('') +
  '</g><circle cx="48" cy="48" r="12" fill="#f2c230"/></svg>';

// Also gives the site a language in config.xml, which the page takes for its lang.
export function addReaderPosts(siteRoot) {
  writePost(siteRoot, 'config.xml', '<?xml version="1.0" encoding="utf-8"?>\n<config>\n    <url>https://blog.example.org/</url>\n' +
    '    <title>An example site</title>\n    <lang>en-GB</lang>\n</config>\n');
  writePost(siteRoot, CJK_POST, '# 花开了\n> 2024-04-01\n> 中文, 季节\n\n春天来了，**花**开了。\n\n- 一\n- 二\n\n' +
    '![一朵花](flower.svg)\n\n[Bread](../../recipes/bread.md)\n');
  writePost(siteRoot, CJK_PICTURE, FLOWER_SVG);
  writePost(siteRoot, 'about.md', '# About this site\n\nNotes on *building* things, kept as [Markdown](https://commonmark.org/).\n');
}

export const HOSTILE_NAME = '_post/hostile/<img src=x onerror=alert(1)>.md';
export const HOSTILE_BODY = '_post/hostile/body.md';
export const HOSTILE_TAG = '"><script>alert(2)</script>';

export function addHostilePosts(siteRoot) {
  writePost(siteRoot, HOSTILE_NAME, `# <img src=x onerror=alert(7)>\n> 2020-02-02\n> ${HOSTILE_TAG} plain\n\nname\n`);
  writePost(siteRoot, HOSTILE_BODY, [
    '# body', '> 2020-02-03', `> ${HOSTILE_TAG}`, '',
    '<script>alert(4)</script>', '',
    '<iframe src="https://elsewhere.example/frame"></iframe>', '',
    '<img src="x" onerror="alert(6)">', '',
    '[x](javascript:alert(5)) and [y](JAVASCRIPT:alert(8)) and [z](data:text/html,<script>alert(9)</script>)', '',
  ].join('\n'));
}

// `count` posts in _post/many/, each with its own update time, the newest first in mdfiles.xml.
export function addManyPosts(siteRoot, count) {
  const start = Date.UTC(2001, 0, 1) / 1000;
  for (let i = 0; i < count; ++i) {
    const name = `post-${String(i).padStart(5, '0')}`;
    writePost(siteRoot, `_post/many/${name}.md`, `# ${name}\n> 2001-01-01\n> many t${i % 7}\n\nPost ${i}.\n`, start + i * 60);
  }
}

// Rewrites a post in place with a new heading, as an author editing it would.
export function retitlePost(siteRoot, path, heading) {
  writePost(siteRoot, path, `# ${heading}\n> 2022-02-22\n> edited\n\nEdited.\n`);
}

// A class "guide" of three posts in a known update order (the middle one has code and headings),
// and two folders holding only pictures.
// The lists title a post with its file name: the newest one's holds markup, the oldest one's the
// characters the lists escape.
export const HOSTILE_TITLE = '<img src=x onerror=alert(3)>';
export const GUIDE_NEWEST = `_post/guide/${HOSTILE_TITLE}.md`;
export const GUIDE_CODE = '_post/guide/code.md';
export const GUIDE_OLDEST = '_post/guide/oldest "guide" & co\'s.md';
export const HOSTILE_HEADING = '<img src=x onerror=alert(2)>';
export const CODE_BLOCKS = {
  sh: 'sudo apt-get install cmake\n',
  'c++': 'int main() { return 0; } // "<b>"\n',
  html: '</code></pre><script>alert(5)</script>\n',
  '': 'plain & unlabelled <i>\n',
  nosuchlanguage: 'x < y\n',
};
const fence = (language) => ['```' + language, CODE_BLOCKS[language] + '```', ''];

export function addReadingPosts(siteRoot) {
  const start = Date.UTC(2024, 0, 1) / 1000;
  writePost(siteRoot, GUIDE_NEWEST, `# ${HOSTILE_TITLE}\n> 2024-03-01\n> guide\n\nThe newest.\n`, start + 300);
  writePost(siteRoot, GUIDE_CODE, ['# Building the site', '> 2024-02-01', '> guide c++', '',
    'Build it with *one* command\nand read the output.', '', 'A second paragraph.', '',
    '## Install 安装', '', ...fence('sh'), '## 安装 步骤', '', ...fence('c++'),
    `## ${HOSTILE_HEADING}`, '', ...fence('html'), '### Install 安装', '', ...fence(''), ...fence('nosuchlanguage')].join('\n'), start + 200);
  writePost(siteRoot, GUIDE_OLDEST, '# Oldest\n> 2024-01-01\n> guide\n\nThe oldest.\n', start + 100);
  writePost(siteRoot, '_post/img/picture.svg', FLOWER_SVG);
  writePost(siteRoot, '_post/guide/pics/chart.svg', FLOWER_SVG);
}
