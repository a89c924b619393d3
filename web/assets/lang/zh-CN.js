// 简体中文: the interface's words for a site whose config.xml says <lang>zh-CN</lang> (or zh).
// One line per string, the keys of en.js; a key missing here is shown in English.
export default {
  // The page shell (index.html).
  skipToContent: '跳到正文',
  siteNav: '站点',
  navRecent: '最新',
  navClasses: '分类',
  navTags: '标签',
  navArchive: '归档',
  navAbout: '关于',
  searchLabel: '搜索文章',
  searchPlaceholder: '搜索',
  searchButton: '搜索',
  footerBuilt: (command) => ['页面由 ', command, ' 写出的索引文件生成。'],
  siteMap: '站点地图',
  defaultSiteTitle: '文章',

  // Lists and their parts.
  recentPosts: '最新文章',
  postCount: (n) => `${n} 篇文章`,
  noPosts: '这里还没有文章。',
  pastTheEnd: '这一页已超出列表末尾。',
  pagerLabel: '分页',
  pagerPrevious: '← 上一页',
  pagerNext: '下一页 →',
  pagerPosition: (page, pages) => `第 ${page} 页，共 ${pages} 页`,
  pagerPositionOpen: (page) => `第 ${page} 页`,
  dated: (time) => ['发布于 ', time],
  updated: (time) => ['更新于 ', time],
  tagsLabel: '标签',
  classPathLabel: '分类路径',

  // Classes, tags, archive.
  classesTitle: '分类',
  mainClassCount: (n) => `${n} 个主分类`,
  bracketedCount: (n) => `（${n}）`,
  noClasses: '还没有分类。',
  tagsTitle: '标签',
  tagCount: (n) => `${n} 个标签`,
  noTags: '还没有标签。',
  tagListHeading: (tag) => `标签：${tag}`,
  tagListTitle: (tag) => `标签 ${tag}`,
  archiveTitle: '归档',
  month: (year, month) => `${year} 年 ${month} 月`,
  otherDates: '其他日期',

  // About.
  aboutTitle: '关于',
  thisSite: '本站',
  aboutDefault: (site, byClass, byTag, byDate) => [`${site}收集了 Markdown 文章，可按`, byClass, '、', byTag, '和', byDate, '浏览。'],
  byClass: '分类',
  byTag: '标签',
  byDate: '日期',

  // Search.
  searchTitle: '搜索',
  searchHeading: (keyword) => `搜索：${keyword}`,
  searchHint: '在搜索框中输入一个词或一个基本正则表达式。',
  hitCount: (n) => `${n} 个结果`,
  hitCountAtLeast: (n) => `超过 ${n} 个结果`,
  noHits: '没有文章含有与这个关键词匹配的行。',
  keywordInvalid: '这个关键词不是有效的基本正则表达式，因此没有匹配。',
  keywordTooComplex: '这个关键词太复杂，无法搜索。',
  keywordTooLong: (limit) => `这个关键词超过 ${limit} 字节，超出搜索的上限。`,
  searchUnavailable: '搜索需要 mdindex-serve 预览服务器；这个主机只提供索引文件。',

  // A post page.
  readingTime: (minutes) => `阅读约 ${minutes} 分钟`,
  tocTitle: '目录',
  headingLink: (text) => `链接到“${text}”`,
  copyCode: '复制',
  codeCopied: '已复制',
  copyFailed: '无法复制',
  neighboursLabel: '相邻文章',
  previousPost: '← 上一篇',
  nextPost: '下一篇 →',
  positionInClass: (position, count, classLink) => [classLink, ` 中第 ${position} 篇，共 ${count} 篇`],
  positionInSite: (position, count) => `全部文章中第 ${position} 篇，共 ${count} 篇`,
  emptyClass: '没有文章',
  navFeed: '订阅',

  // When a page cannot be shown.
  notFoundTitle: '未找到',
  notFoundText: '这个地址没有页面。',
  backToRecent: '返回最新文章',
  errorTitle: '错误',
  problemHeading: '无法显示这个页面',
};
