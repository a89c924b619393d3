// A post's three-line header and its title, read without the page: the post page and the
// search worker both take them from here.

// The header: "# TITLE", "> DATE", "> TAGS" on the first three lines, the tags split at spaces
// and commas; `used` is how many lines of it were found, which the body then leaves out.
export function readHeader(text) {
  const lines = text.split('\n', 4);
  const header = { heading: '', date: '', tags: [], used: 0 };
  if (lines.length < 2 || !lines[0].startsWith('# ')) return header;
  header.heading = lines[0].slice(2).trim();
  header.used = 1;
  if (!lines[1].startsWith('> ')) return header;
  header.date = lines[1].slice(2).trim();
  header.used = 2;
  if (lines.length < 3 || !lines[2].startsWith('> ')) return header;
  header.tags = lines[2].slice(2).split(/[ ,]/).map((tag) => tag.trim()).filter((tag) => tag !== '');
  header.used = 3;
  return header;
}

export function fileTitle(path) {
  return path.slice(path.lastIndexOf('/') + 1, -'.md'.length);
}
