// The preview server's pure helpers: request path checking, query decoding,
// content types, validators, the watcher's name filter and the command line.
#include "serve/options.hpp"
#include "io/report.hpp"
#include "serve/site_files.hpp"
#include "serve/tree_watcher.hpp"
#include "serve/url_path.hpp"

#include <gtest/gtest.h>

namespace {

using segments = std::vector<std::string>;

// An empty list and no value differ: "/" is accepted and gives no segments, while a refused target
// gives std::nullopt.
struct path_row {
    const char* what;
    std::string target;
    std::optional<segments> expected; // no value: refused
};

TEST(CheckedSegments, DecodesOnceAndRefusesEveryWayOutOrIntoAHiddenName)
{
    // Decoding happens once, so %252e becomes the plain name %2e and not a dot. Only the last
    // segment may be empty, which marks a folder. A name with a leading dot passes only when the
    // path starts in _post and ends in a .md post, whether the dot is on the post or on a folder
    // above it; "." and ".." are refused even there.
    const path_row rows[] = {
        {"site address", "/", segments{}},
        {"a post", "/_post/notes/a.md", segments{"_post", "notes", "a.md"}},
        {"query cut off", "/a.xml?x=1", segments{"a.xml"}},
        {"encoded bytes decoded", "/caf%C3%A9%20x.md", segments{"caf\xC3\xA9 x.md"}},
        {"plus stays a plus", "/c++.xml", segments{"c++.xml"}},
        {"trailing slash is a folder", "/_post/", segments{"_post", ""}},
        {"dot dot", "/../etc/passwd", std::nullopt},
        {"encoded dot dot", "/%2e%2e/etc/passwd", std::nullopt},
        {"encoded slash after dot dot", "/..%2fetc%2fpasswd", std::nullopt},
        {"mixed case encoding", "/%2E%2e/x", std::nullopt},
        {"double encoding stays a literal percent name", "/%252e%252e/x", segments{"%2e%2e", "x"}},
        {"dot", "/./a.md", std::nullopt},
        {"dotfile", "/.git/config", std::nullopt},
        {"encoded dotfile", "/%2emdindex-1-1.tmp", std::nullopt},
        {"hidden name deeper, no post", "/_post/.hidden", std::nullopt},
        {"hidden post, which the index lists", "/_post/.hidden.md", segments{"_post", ".hidden.md"}},
        {"post in a hidden folder", "/_post/.dir/a.md", segments{"_post", ".dir", "a.md"}},
        {"hidden folder of a file that is no post", "/_post/.dir/a.txt", std::nullopt},
        {"hidden post outside _post", "/notes/.a.md", std::nullopt},
        {"dot dot on the way to a post", "/_post/../a.md", std::nullopt},
        {"NUL", "/a.md%00.xml", std::nullopt},
        {"backslash", "/..\\etc\\passwd", std::nullopt},
        {"encoded backslash", "/..%5cetc", std::nullopt},
        {"empty segment", "/_post//a.md", std::nullopt},
        {"absolute form", "http://host/a.md", std::nullopt},
        {"no leading slash", "a.md", std::nullopt},
        {"double slash at the start", "//etc/passwd", std::nullopt},
        {"bad escape", "/a%2", std::nullopt},
        {"bad escape digits", "/a%zz", std::nullopt},
    };
    for (const path_row& row : rows)
        EXPECT_EQ(row.expected, checked_segments(row.target)) << row.what;
}

TEST(QueryValue, FindsTheParameterDecodedWithPlusKept)
{
    // %20 becomes a space but a plus stays a plus, unlike in form decoding, so a search for "a+b"
    // needs no escape.
    EXPECT_EQ(std::optional<std::string>("a+b c"), query_value("/search?q=a+b%20c", "q"));
    // Of a repeated parameter the first one counts.
    EXPECT_EQ(std::optional<std::string>("x"), query_value("/search?z=1&q=x&q=y", "q"));
    EXPECT_EQ(std::optional<std::string>(""), query_value("/search?q=", "q"));
    // A name without "=" gives the empty value, the same as "q="; std::nullopt is kept for a
    // parameter that is absent or cannot be decoded.
    EXPECT_EQ(std::optional<std::string>(""), query_value("/search?q", "q"));
    EXPECT_EQ(std::optional<std::string>("\\(a\\)\\1"), query_value("/search?q=%5C(a%5C)%5C1", "q"));
    EXPECT_EQ(std::nullopt, query_value("/search", "q"));
    // The name has to match whole: "qq" is not "q".
    EXPECT_EQ(std::nullopt, query_value("/search?qq=1", "q"));
    // A bad escape makes the value count as absent, rather than passing "%g0" on as text.
    EXPECT_EQ(std::nullopt, query_value("/search?q=%g0", "q"));
}

TEST(ContentTypeOf, NamesEachKindByExtension)
{
    // The case of an extension is ignored, as a.PNG shows. "md" has no dot and so no extension,
    // and like the unlisted .tar it falls back to application/octet-stream.
    const std::pair<const char*, const char*> rows[] = {
        {"mdfiles.xml", "application/xml; charset=utf-8"},
        {"a.md", "text/markdown; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"app.mjs", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"a.json", "application/json"},
        {"a.svg", "image/svg+xml"},
        {"a.PNG", "image/png"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"notes.txt", "text/plain; charset=utf-8"},
        {"archive.tar", "application/octet-stream"},
        {"md", "application/octet-stream"},
    };
    for (const auto& [name, type] : rows)
        EXPECT_EQ(type, content_type_of(name)) << name;
}

TEST(Validators, EntityTagsCompareWeaklyAndDatesRoundTrip)
{
    EXPECT_TRUE(entity_tag_matches("\"a-1\"", "\"a-1\""));
    // The W/ mark is ignored in the comparison, which is enough for If-None-Match: it asks only
    // whether the client's copy still serves.
    EXPECT_TRUE(entity_tag_matches("W/\"a-1\"", "\"a-1\""));
    EXPECT_TRUE(entity_tag_matches("\"x\", \"a-1\"", "\"a-1\""));
    EXPECT_TRUE(entity_tag_matches("*", "\"a-1\""));
    EXPECT_FALSE(entity_tag_matches("\"a-2\"", "\"a-1\""));
    // An empty header matches no tag, so a request without If-None-Match is never taken as up to
    // date by this check.
    EXPECT_FALSE(entity_tag_matches("", "\"a-1\""));

    // The number counts seconds since 1970 and the text is in GMT, so the result must not shift
    // with the machine's time zone.
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", http_date(784111777));
    EXPECT_EQ(std::optional<std::time_t>(784111777), parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(std::nullopt, parse_http_date("yesterday"));
    // The whole text has to be a date; a valid start with something after it is refused.
    EXPECT_EQ(std::nullopt, parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

TEST(KindOfChange, PostsFoldersAndTheConfigUpdateOtherServedFilesAreTold)
{
    using kind = change_kind;
    // The folder is given relative to the site root, with "." for the root itself.
    struct row {
        const char* folder;
        const char* name;
        bool is_folder;
        kind expected;
    };
    // The place decides as much as the name: class.xml is an index file directly in _post but an
    // ordinary served file in _post/notes, while mdfiles.xml is passed over in both. Were the
    // files that an update writes to count as changes, each update would set off the next. Hidden
    // names are passed over too, which covers editors' swap files and temporary files.
    const row rows[] = {
        {".", "config.xml", false, kind::update},
        {".", "_post", true, kind::update},
        {".", "sitemap.xml", false, kind::none},
        {".", "search.xml", false, kind::none},
        {".", "list-offsets", true, kind::none},
        {".", ".config.xml.swp", false, kind::none},
        {".", "about.md", false, kind::served},
        {".", "images", true, kind::served},
        {"images", "logo.png", false, kind::served},
        {"images", ".logo.png.tmp", false, kind::none},
        {"_post", "a.md", false, kind::update},
        {"_post/notes", "b.md", false, kind::update},
        {"_post", "notes", true, kind::update},
        {"_post", "mdfiles.xml", false, kind::none},
        {"_post", "class.xml", false, kind::none},
        {"_post", "archive.xml", false, kind::none},
        {"_post", "tag.xml", false, kind::none},
        {"_post/notes", "mdfiles.xml", false, kind::none},
        {"_post/notes", "class.xml", false, kind::served},
        {"_post/_tag", "linux.xml", false, kind::none},
        {"_post", ".mdindex-12-1.tmp", false, kind::none},
        {"_post", ".hidden", true, kind::none},
        {"_post", "image.png", false, kind::served},
        {"_post/notes", "figure.svg", false, kind::served},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.expected, kind_of_change(r.folder, r.name, r.is_folder)) << r.folder << " " << r.name;
}

TEST(ParseOptions, ReadsEachOptionAndRefusesBadOnes)
{
    const serve_options defaults = parse_options({});
    EXPECT_EQ(".", defaults.root);
    EXPECT_EQ("127.0.0.1", defaults.bind);
    EXPECT_EQ(8080, defaults.port);
    EXPECT_TRUE(defaults.watch);
    EXPECT_FALSE(defaults.log);

    // Values may follow as a word of their own or after "=". The address ::1 has to come through
    // with its colons, and port 0 is a valid value.
    const serve_options given =
        parse_options({"--root", "site", "--bind=::1", "--port", "0", "--no-watch", "--log"});
    EXPECT_EQ("site", given.root);
    EXPECT_EQ("::1", given.bind);
    EXPECT_EQ(0, given.port);
    EXPECT_FALSE(given.watch);
    EXPECT_TRUE(given.log);
    EXPECT_TRUE(parse_options({"--help"}).help);
    EXPECT_TRUE(parse_options({"--version"}).version);

    // 65536 is one more than a port can hold, and "80x" shows that the whole word must be a
    // number. An option that needs a value refuses both a missing and an empty one, a switch such
    // as --log takes none, and a bare word is no option.
    const std::vector<std::vector<std::string>> refused = {
        {"--port", "65536"}, {"--port", "-1"}, {"--port", "80x"}, {"--port"},   {"--port="},
        {"--root"},          {"--root="},      {"--frobnicate"},  {"site"},     {"--log=yes"},
    };
    for (const auto& words : refused)
        EXPECT_THROW(parse_options(words), error_stop) << words[0];
}

TEST(ShownRequestTarget, ShowsControlBytesAsEscapesInQuotes)
{
    // A raw newline would let the rest of the target pass for a line of the server's own. Newline
    // and return get their short escapes and other control bytes three octal digits, so 0x1b shows
    // as \033 and 0x7f as \177; the quotes tell that something was escaped.
    EXPECT_EQ("\"/a\\n\\rmdindex-serve: x\\033[2J\\177\"", shown_name("/a\n\rmdindex-serve: x\x1b[2J\x7f"));
    // Bytes of UTF-8 letters and spaces are no control bytes, so this name comes back unchanged
    // and without quotes.
    EXPECT_EQ("/caf\xC3\xA9 ok", shown_name("/caf\xC3\xA9 ok"));
}

} // namespace
