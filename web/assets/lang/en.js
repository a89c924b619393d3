// English, the interface's words when config.xml names no language or one without a table here.
// One line per string: a text, or a function of the values a page puts into it.
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const count = (n, one, many) => `${n} ${n === 1 ? one : many}`;

export default {
  // The page shell (index.html).
  skipToContent: 'Skip to content',
  siteNav: 'Site',
  navRecent: 'Recent',
  navClasses: 'Classes',
  navTags: 'Tags',
  navArchive: 'Archive',
  navAbout: 'About',
  searchLabel: 'Search the posts',
  searchPlaceholder: 'Search',
  searchButton: 'Search',
  footerBuilt: (command) => ['Pages built from the index files that ', command, ' writes.'],
  siteMap: 'Site map',
  defaultSiteTitle: 'Posts',

  // Lists and their parts.
  recentPosts: 'Recent posts',
  postCount: (n) => count(n, 'post', 'posts'),
  noPosts: 'No posts here yet.',
  pastTheEnd: 'This page is past the end of the list.',
  pagerLabel: 'Pages',
  pagerPrevious: '← Previous',
  pagerNext: 'Next →',
  pagerPosition: (page, pages) => `Page ${page} of ${pages}`,
  pagerPositionOpen: (page) => `Page ${page}`,
  dated: (time) => ['Date ', time],
  updated: (time) => ['Updated ', time],
  tagsLabel: 'Tags',
  classPathLabel: 'Class path',

  // Classes, tags, archive.
  classesTitle: 'Classes',
  mainClassCount: (n) => count(n, 'main class', 'main classes'),
  bracketedCount: (n) => `(${n})`,
  noClasses: 'No classes yet.',
  tagsTitle: 'Tags',
  tagCount: (n) => count(n, 'tag', 'tags'),
  noTags: 'No tags yet.',
  tagListHeading: (tag) => `Tag: ${tag}`,
  tagListTitle: (tag) => `Tag ${tag}`,
  archiveTitle: 'Archive',
  month: (year, month) => `${MONTHS[month - 1]} ${year}`,
  otherDates: 'Other dates',

  // About.
  aboutTitle: 'About',
  thisSite: 'This site',
  aboutDefault: (site, byClass, byTag, byDate) => [`${site} is a collection of Markdown posts, listed by `, byClass, ', ', byTag, ' and ', byDate, '.'],
  byClass: 'class',
  byTag: 'tag',
  byDate: 'date',

  // Search.
  searchTitle: 'Search',
  searchHeading: (keyword) => `Search: ${keyword}`,
  searchHint: 'Type a word or a basic regular expression in the search box.',
  hitCount: (n) => count(n, 'hit', 'hits'),
  hitCountAtLeast: (n) => `More than ${n} hits`,
  noHits: 'No post holds a line that matches this keyword.',
  keywordInvalid: 'This keyword is not a valid basic regular expression, so nothing matches it.',
  keywordTooComplex: 'This keyword is too complex to search for.',
  keywordTooLong: (limit) => `This keyword is longer than ${limit} bytes, the most a search takes.`,
  searchUnavailable: 'Search needs the search index that mdindex-publish writes, or the mdindex-serve preview server; this host has neither.',
  searchModeWords: 'Posts holding every word, in any case; title and tag hits first.',
  searchModeExact: 'Posts with a line matching this basic regular expression, as mdindex search finds them.',
  searchAsExact: 'Search for it as a regular expression',
  searchAsWords: 'Search for it as words',
  searchProgress: (searched, total) => `Searched ${searched.toLocaleString('en-US')} of ${total.toLocaleString('en-US')} posts`,
  searchStop: 'Stop',
  searchStopped: (searched, total) => `Stopped: searched ${searched.toLocaleString('en-US')} of ${total.toLocaleString('en-US')} posts.`,
  searchFailed: (reason) => `The search failed: ${reason}`,
  noWordHits: 'No post holds every one of these words.',
  keywordReason: (reason) => `The reason: ${reason}.`,

  // A post page.
  readingTime: (minutes) => `${minutes} min read`,
  tocTitle: 'Contents',
  headingLink: (text) => `Link to “${text}”`,
  copyCode: 'Copy',
  codeCopied: 'Copied',
  copyFailed: 'Could not copy',
  neighboursLabel: 'Neighbouring posts',
  previousPost: '← Previous',
  nextPost: 'Next →',
  positionInClass: (position, count, classLink) => [`${position} of ${count} in `, classLink],
  positionInSite: (position, count) => `${position} of ${count} posts`,
  emptyClass: 'no posts',
  navFeed: 'Feed',

  // When a page cannot be shown.
  notFoundTitle: 'Not found',
  notFoundText: 'There is no page at this address.',
  backToRecent: 'Back to the most recent posts',
  errorTitle: 'Error',
  problemHeading: 'Could not show this page',
};
