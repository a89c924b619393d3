// Request path and query decoding. The path is decoded exactly once and only
// then checked, so no encoding ("%2e%2e", "..%2f", "%252e") survives as a way out.
#include "serve/url_path.hpp"

#include "catalogue/site_layout.hpp"

#include <algorithm>

namespace {

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; percent_decode must test for
// -1 before it combines two digits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_allowed_segment(std::string_view segment)
{
    // An empty segment here comes from a doubled slash; checked_segments adds the one for a
    // trailing "/" itself, without this check.
    return !segment.empty() && segment != "." && segment != ".." && segment.find('\\') == std::string_view::npos;
}

bool is_hidden(std::string_view segment)
{
    return !segment.empty() && segment.front() == '.';
}

// A hidden name stays private, but on the way to a post: the index lists the
// posts named so, and those in folders named so, and what it lists is served.
bool hides_more_than_posts(const std::vector<std::string>& segments)
{
    const bool any_hidden = std::any_of(segments.begin(), segments.end(),
                                        [](const std::string& segment) { return is_hidden(segment); });
    // The whole path decides: "_post/.a/b.md" passes, while "/.a/b.md" is refused because its
    // first segment is not the post folder.
    return any_hidden && !is_post_path(segments);
}

std::string_view path_part(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

} // namespace

std::optional<std::string> percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // Both digits must lie within the text: "%4" has size 2 and fails at i = 0, "%41" has size
        // 3 and passes.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        decoded.push_back(static_cast<char>(high * 16 + low));
        // The loop's own step passes the third character. The decoded byte is not looked at again,
        // so "%252e" ends as "%2e".
        i += 2;
    }
    return decoded;
}

std::optional<std::vector<std::string>> checked_segments(std::string_view target)
{
    // The query is cut off before decoding, so "%3F" stays part of a name, whereas "%2F" becomes a
    // "/" that splits segments below.
    const std::optional<std::string> path = percent_decode(path_part(target));
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> segments;
    std::string_view rest = std::string_view(*path).substr(1);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (!is_allowed_segment(segment))
            return std::nullopt;
        segments.emplace_back(segment);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
        // For "/a/" nothing is left after the slash, so "" is added and the loop ends; for "/a//"
        // a "/" is left, whose empty segment is refused.
        if (rest.empty())
            segments.emplace_back(); // a trailing "/": a folder
    }
    if (hides_more_than_posts(segments))
        return std::nullopt;
    return segments;
}

bool is_post_path(const std::vector<std::string>& segments)
{
    // The size test comes first because front() and back() need a segment, and "/" gives none.
    return segments.size() >= 2 && segments.front() == post_folder_name && is_post_name(segments.back());
}

std::optional<std::string> query_value(std::string_view target, std::string_view name)
{
    const std::size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(mark + 1);
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t equals = pair.find('=');
        // The first pair with this name decides, even when its value is badly encoded. Names are
        // compared undecoded, and a name without "=" gives an empty string rather than no value.
        if (pair.substr(0, equals) == name)
            return percent_decode(equals == std::string_view::npos ? std::string_view()
                                                                   : pair.substr(equals + 1));
        if (amp == std::string_view::npos)
            return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}
