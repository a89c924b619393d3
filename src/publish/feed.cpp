// The feed takes its entries from the head of _post/mdfiles.xml, read no
// further than the twentieth item, so a list of a million posts costs as
// much as a short one. A listed post that is not published is left out, so
// the feed never links a missing page.
#include "publish/feed.hpp"

#include "writers/xml_text.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Builds the Atom document as one string. make_feed reads a bounded head of the post list, cuts it
// into title and path pairs, looks the paths up in the published site and writes an entry for
// those that pass. Titles and paths arrive escaped, are decoded once, and are escaped again as
// they are written, so an entity is not escaped twice. The entries' order is the list's order,
// while the feed's own time is the newest modification among them. The lookup relies on the copies
// being finished, since it tests their copied mark.
constexpr std::size_t largest_list_head = 4 << 20;
// Limit handed to post_summary; the ellipsis it adds comes on top.
constexpr std::size_t summary_bytes = 280;
// Enough for the header lines and the summary of an ordinary post, so a long post is not read
// whole for 280 bytes.
constexpr std::size_t post_bytes_read = 16 << 10;

// Decodes the five entities and the character references xml_escape writes.
std::string xml_unescape(std::string_view text)
{
    // Decoding does not lengthen the text for the five entities, so one reservation serves.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        const std::size_t end = text.find(';', i);
        // An ampersand with no semicolon after it cannot be an entity: the rest is kept as it
        // stands.
        if (end == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp")
            out += '&';
        else if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (!entity.empty() && entity[0] == '#') {
            // "#x27" is read from its third character in base 16, "#39" from its second in base
            // 10; both give an apostrophe.
            const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
            const unsigned long code = std::strtoul(std::string(entity.substr(hex ? 2 : 1)).c_str(), nullptr, hex ? 16 : 10);
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else if (code < 0x800) {
                out += static_cast<char>(0xC0 | (code >> 6));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else if (code < 0x10000) {
                // The code point is written as UTF-8: 0x2014 becomes the bytes E2 80 94.
                out += static_cast<char>(0xE0 | (code >> 12));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (code >> 18));
                out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (code & 0x3F));
            }
        } else {
            // An entity not known here, such as "&nbsp;", stays in the text unchanged, with its
            // ampersand and semicolon.
            out += text.substr(i, end - i + 1);
        }
        // Resume at the semicolon; the loop's own step then moves past it.
        i = end;
    }
    return out;
}

struct listed_item {
    std::string title; // as escaped in the list
    std::string path;  // decoded
};

// The value of attribute `name` in an item line (attribute values hold no raw quote).
std::string_view attribute(std::string_view line, std::string_view name)
{
    // The leading space keeps "title" from matching inside a longer name such as "subtitle".
    std::string key(1, ' ');
    key += name;
    key += "=\"";
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos)
        return {};
    const std::size_t start = at + key.size();
    const std::size_t end = line.find('"', start);
    return end == std::string_view::npos ? std::string_view() : line.substr(start, end - start);
}

// The first `count` items of the list held in `text`; the last line may be cut.
std::vector<listed_item> first_items(std::string_view text, std::size_t count)
{
    std::vector<listed_item> items;
    std::size_t at = 0;
    while (items.size() < count && at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // No line feed means the read stopped inside this line, so its path may be incomplete and
        // it is not used.
        if (end == std::string_view::npos)
            break;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t open = line.find("<item ");
        const std::size_t close = line.rfind("</item>");
        if (open == std::string_view::npos || close == std::string_view::npos)
            continue;
        const std::size_t text_start = line.find('>', open);
        // Without the second test, a line such as "<item </item>" would make the length below wrap
        // around.
        if (text_start == std::string_view::npos || text_start > close)
            continue;
        items.push_back({std::string(attribute(line, "title")),
                         xml_unescape(line.substr(text_start + 1, close - text_start - 1))});
    }
    return items;
}

// Returns an empty string when the list cannot be opened, which leads to a feed without entries.
// The size is tested before a read, so the text can pass 4 MB by less than one 64 KB block.
std::string read_list_head(int posts_fd, std::size_t count)
{
    std::string text;
    const unique_fd fd(::openat(posts_fd, "mdfiles.xml", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return text;
    char block[64 << 10];
    std::size_t items = 0;
    while (text.size() < largest_list_head && items < count) {
        const ssize_t got = read_some(fd.get(), block, sizeof block);
        if (got <= 0)
            break;
        const std::string_view piece(block, static_cast<std::size_t>(got));
        items += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        text.append(piece);
    }
    return text;
}

// The result is percent-encoded but not yet escaped for XML; make_feed does that where it writes
// it.
std::string page_address(const std::string& url, const std::string& path)
{
    std::string address = url + "?post=";
    percent_encode_path(path, address);
    return address;
}

// Only the value is escaped; indent and name go out as given and must already be valid markup.
void append_element(std::string& out, std::string_view indent, std::string_view name, std::string_view value)
{
    out += indent;
    out += '<';
    out += name;
    out += '>';
    xml_escape(value, out);
    out += "</";
    out += name;
    out += ">\n";
}

// Adds the slash only where it is lacking: "blog" and "blog/" both give "blog/feed.xml".
std::string feed_self_address(const std::string& url)
{
    return url + (!url.empty() && url.back() == '/' ? "" : "/") + "feed.xml";
}

// Nanoseconds decide only between equal seconds.
bool is_newer(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

} // namespace

std::string rfc3339_time(const struct timespec& time)
{
    struct tm local {};
    const std::time_t seconds = time.tv_sec;
    if (::localtime_r(&seconds, &local) == nullptr)
        return "1970-01-01T00:00:00Z";
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    // Minutes east of UTC. The sign is written apart from the digits: -12600 seconds is -210
    // minutes, hence "-03:30".
    const long offset = local.tm_gmtoff / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return std::string(text) + zone;
}

std::string post_summary(std::string_view post, std::size_t limit)
{
    std::size_t at = 0;
    const auto next_line = [&] {
        const std::size_t end = post.find('\n', at);
        const std::string_view line = post.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? post.size() : end + 1;
        return line;
    };
    // The header: a title line, then the date and tags lines.
    std::size_t header_end = 0;
    // For "# Title", "> date", "> tags" and then text, the body starts at the fourth line. A third
    // quoted line belongs to the body, and a post that does not start with "# " is all body.
    if (post.substr(0, 2) == "# ") {
        next_line();
        header_end = at;
        for (int quoted = 0; quoted < 2 && at < post.size() && post[at] == '>'; ++quoted) {
            next_line();
            header_end = at;
        }
    }
    std::string summary;
    bool space = false;
    for (std::size_t i = header_end; i < post.size() && summary.size() < limit; ++i) {
        const char c = post[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // A run of white space is only remembered here and written as one space before the
            // next character, so the summary neither starts nor ends with a space.
            space = !summary.empty();
            continue;
        }
        if (space)
            summary += ' ';
        space = false;
        summary += c;
    }
    if (summary.size() >= limit) {
        // Back to the start of the character that was cut.
        std::size_t cut = summary.size();
        // The limit counts bytes and may fall inside a UTF-8 character. With a limit of 3, "ab"
        // and the first byte of a two-byte letter are held; that byte is dropped and the result is
        // "ab" with the ellipsis.
        while (cut > 0 && (static_cast<unsigned char>(summary[cut - 1]) & 0xC0) == 0x80)
            --cut;
        if (cut > 0 && static_cast<unsigned char>(summary[cut - 1]) >= 0xC0)
            --cut;
        summary.resize(cut);
        summary += "\u2026";
    }
    return summary;
}

std::string make_feed(const published_site& site)
{
    struct entry {
        const published_file* file;
        std::string title;
    };
    std::vector<entry> entries;
    const std::string head = read_list_head(site.sources.posts.get(), feed_entry_count);
    for (listed_item& item : first_items(head, feed_entry_count)) {
        const published_file* file = site.find(item.path);
        // The pointer goes into site.files, which stays as it is while the feed is built. The
        // title is decoded only for items that are kept.
        if (file != nullptr && file->is_post && file->copied)
            entries.push_back({file, xml_unescape(item.title)});
    }
    // Starts at zero, so a feed without entries carries the epoch as its time.
    struct timespec newest {};
    for (const entry& e : entries) {
        if (is_newer(e.file->modified, newest))
            newest = e.file->modified;
    }
    // Also serves as the author's name below, so neither element is empty when the site has no
    // title.
    const std::string title = site.title.empty() ? std::string("Posts") : site.title;

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
    append_element(out, "\t", "id", site.url);
    append_element(out, "\t", "title", title);
    append_element(out, "\t", "updated", rfc3339_time(newest));
    out += "\t<link rel=\"alternate\" type=\"text/html\" href=\"";
    xml_escape(site.url, out);
    out += "\"/>\n\t<link rel=\"self\" type=\"application/atom+xml\" href=\"";
    xml_escape(feed_self_address(site.url), out);
    out += "\"/>\n\t<author>\n";
    append_element(out, "\t\t", "name", title);
    out += "\t</author>\n\t<generator version=\"" MDINDEX_VERSION "\">mdindex-publish</generator>\n";
    for (const entry& e : entries) {
        const std::string address = page_address(site.url, e.file->path);
        out += "\t<entry>\n";
        append_element(out, "\t\t", "id", address);
        append_element(out, "\t\t", "title", e.title);
        append_element(out, "\t\t", "updated", rfc3339_time(e.file->modified));
        out += "\t\t<link rel=\"alternate\" type=\"text/html\" href=\"";
        xml_escape(address, out);
        out += "\"/>\n\t\t<summary type=\"text\">";
        // A post that cannot be read gives empty text and so an empty summary; its entry remains.
        xml_escape(post_summary(site.read_source(*e.file, post_bytes_read), summary_bytes), out);
        out += "</summary>\n\t</entry>\n";
    }
    out += "</feed>\n";
    return out;
}
