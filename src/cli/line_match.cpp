// Line matching for the search command. The keyword is first read the way
// glibc's regcomp reads a basic regular expression, only far enough to learn
// what is safe: whether it is a plain byte string, which bytes every match
// must hold, and whether it uses anything (back-references, line feeds,
// buffer anchors) for which only one regexec per line gives the exact result.
#include "cli/line_match.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

void regex_free::operator()(regex_t* compiled) const
{
    ::regfree(compiled);
    delete compiled;
}

namespace {

// What the reading of the keyword found out.
struct keyword_shape {
    bool understood = true;       // false: a construct this reading does not follow
    bool has_alternation = false; // "\|" anywhere: no byte string is then required
    bool has_back_reference = false;
    bool has_buffer_anchor = false; // "\`" or "\'": these differ between a line and a buffer
    bool has_line_feed = false;
    bool whole_literal = true; // every part of the keyword is a byte to be matched as itself
    std::string literal;       // those bytes, when whole_literal
    std::string required;      // the longest run of bytes every match holds
};

// A group "\( ... \)" while it is open.
struct open_group {
    int number = 0;
    bool literal_only = true; // nothing but plain bytes inside
    std::string text;
};


// How common a byte is in Markdown prose and code, higher meaning rarer; the
// substring search looks for the rarest byte of the needle first.
int byte_rarity(unsigned char byte)
{
    static const std::array<int, 256> rarity = [] {
        std::array<int, 256> table{};
        table.fill(90);
        const char* const by_frequency = " etaoinsrhldcu\nmfpgwyb,.vk-_/()0123456789x\"=:;'jqz*#>`";
        for (int rank = 0; by_frequency[rank] != '\0'; ++rank)
            table[static_cast<unsigned char>(by_frequency[rank])] = rank;
        for (int c = 'A'; c <= 'Z'; ++c)
            table[static_cast<std::size_t>(c)] = 40 + table[static_cast<std::size_t>(c - 'A' + 'a')] / 2;
        // UTF-8 continuation bytes recur in every non-ASCII character.
        for (int c = 0x80; c < 0xC0; ++c)
            table[static_cast<std::size_t>(c)] = 45;
        return table;
    }();
    return rarity[byte];
}

std::size_t rarest_byte_position(const std::string& needle)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < needle.size(); ++i)
        if (byte_rarity(static_cast<unsigned char>(needle[i])) >
            byte_rarity(static_cast<unsigned char>(needle[best])))
            best = i;
    return best;
}

// Is a repetition ("*", "\+", "\?", "\{") at `at`, right after an atom?
bool repetition_at(const std::string& k, std::size_t at)
{
    if (at >= k.size())
        return false;
    if (k[at] == '*')
        return true;
    return k[at] == '\\' && at + 1 < k.size() &&
           (k[at + 1] == '+' || k[at + 1] == '?' || k[at + 1] == '{');
}

// The position after the bracket expression that starts at `at` ("["), or
// npos. Backslashes are ordinary inside brackets in basic syntax.
std::size_t bracket_end(const std::string& k, std::size_t at)
{
    std::size_t j = at + 1;
    if (j < k.size() && k[j] == '^')
        ++j;
    if (j < k.size() && k[j] == ']')
        ++j;
    while (j < k.size() && k[j] != ']') {
        if (k[j] == '[' && j + 1 < k.size() && (k[j + 1] == ':' || k[j + 1] == '.' || k[j + 1] == '=')) {
            const char closing[] = {k[j + 1], ']', '\0'};
            const std::size_t close = k.find(closing, j + 2);
            if (close == std::string::npos)
                return std::string::npos;
            j = close + 2;
        } else {
            ++j;
        }
    }
    return j < k.size() ? j + 1 : std::string::npos;
}

// Follows glibc's reading of a basic regular expression (RE_SYNTAX_POSIX_BASIC
// with the GNU operators): "^" is an anchor only first in the keyword or
// right after "\(" or "\|", "$" only last or right before "\)" or "\|", and
// "*", "\+", "\?" are ordinary bytes where no atom precedes them (first, after
// "\(", "\|" or an anchor). Anything unsure ends the current run of required
// bytes, which only ever makes the prefilter weaker, never wrong. A group
// holding only plain bytes, not repeated, outside any other group, matches
// exactly those bytes, and so does a back-reference to it.
keyword_shape read_keyword(const std::string& k)
{
    keyword_shape shape;
    std::string run;
    std::vector<open_group> groups;
    std::array<std::optional<std::string>, 10> group_literals;
    int groups_opened = 0;
    bool caret_anchors = true;  // a "^" here is an anchor
    bool star_ordinary = true;  // a "*", "\+" or "\?" here is an ordinary byte

    // The longest run wins; of equally long ones the one with the rarer byte.
    const auto end_run = [&] {
        if (run.size() > shape.required.size() ||
            (!run.empty() && run.size() == shape.required.size() &&
             byte_rarity(static_cast<unsigned char>(run[rarest_byte_position(run)])) >
                 byte_rarity(static_cast<unsigned char>(shape.required[rarest_byte_position(shape.required)]))))
            shape.required = run;
        run.clear();
    };
    // Something that is not a plain byte of the innermost context.
    const auto not_literal = [&] {
        if (groups.empty()) {
            end_run();
            shape.whole_literal = false;
        } else {
            groups.back().literal_only = false;
        }
    };
    const auto add_bytes = [&](const std::string& bytes, std::size_t next) {
        if (repetition_at(k, next)) {
            not_literal();
            return;
        }
        if (groups.empty()) {
            run += bytes;
            shape.literal += bytes;
        } else {
            groups.back().text += bytes;
        }
    };
    const auto add_byte = [&](char c, std::size_t next) {
        if (c == '\n') {
            // A line never holds a line feed; such a keyword is matched per line.
            shape.has_line_feed = true;
            not_literal();
            return;
        }
        add_bytes(std::string(1, c), next);
    };
    // Zero-width assertions: after them a "*" is an ordinary byte.
    const auto anchor = [&] {
        not_literal();
        star_ordinary = true;
        caret_anchors = false;
    };

    std::size_t i = 0;
    const std::size_t n = k.size();
    while (i < n) {
        const char c = k[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                shape.understood = false;
                return shape;
            }
            const char op = k[i + 1];
            const std::size_t next = i + 2;
            switch (op) {
            case '(':
                if (!groups.empty())
                    groups.back().literal_only = false;
                groups.push_back(open_group{++groups_opened, true, {}});
                i = next;
                caret_anchors = true;
                star_ordinary = true;
                continue;
            case ')': {
                if (groups.empty()) {
                    shape.understood = false;
                    return shape;
                }
                open_group group = std::move(groups.back());
                groups.pop_back();
                const bool repeated = repetition_at(k, next);
                if (group.literal_only && !repeated) {
                    if (groups.empty() && group.number < 10)
                        group_literals[static_cast<std::size_t>(group.number)] = group.text;
                    add_bytes(group.text, next);
                } else {
                    not_literal();
                }
                i = next;
                caret_anchors = false;
                star_ordinary = false;
                continue;
            }
            case '|':
                shape.has_alternation = true;
                shape.whole_literal = false;
                i = next;
                caret_anchors = true;
                star_ordinary = true;
                continue;
            case '{': {
                if (star_ordinary) {
                    shape.understood = false;
                    return shape;
                }
                const std::size_t close = k.find("\\}", next);
                if (close == std::string::npos) {
                    shape.understood = false;
                    return shape;
                }
                i = close + 2;
                continue;
            }
            case '+':
            case '?':
                if (star_ordinary)
                    add_byte(op, next);
                i = next;
                caret_anchors = false;
                star_ordinary = false;
                continue;
            case '<':
            case '>':
            case 'b':
            case 'B':
                anchor();
                i = next;
                continue;
            case '`':
            case '\'':
                shape.has_buffer_anchor = true;
                anchor();
                i = next;
                continue;
            case 'w':
            case 'W':
            case 's':
            case 'S':
                not_literal();
                i = next;
                caret_anchors = false;
                star_ordinary = false;
                continue;
            default:
                break;
            }
            if (op >= '1' && op <= '9') {
                const auto number = static_cast<std::size_t>(op - '0');
                if (groups.empty() && group_literals[number] && !repetition_at(k, next)) {
                    add_bytes(*group_literals[number], next);
                } else {
                    shape.has_back_reference = true;
                    not_literal();
                }
            } else {
                // "\." "\*" "\[" "\\" "\}" and every other escaped byte stand for themselves.
                add_byte(op, next);
            }
            i = next;
            caret_anchors = false;
            star_ordinary = false;
            continue;
        }
        switch (c) {
        case '*':
            if (star_ordinary) {
                add_byte(c, i + 1);
                star_ordinary = false;
            }
            // Otherwise it repeats the atom before it, which has seen it already.
            ++i;
            caret_anchors = false;
            continue;
        case '^':
            if (caret_anchors) {
                anchor();
                ++i;
                continue;
            }
            break;
        case '$':
            if (i + 1 == n || k.compare(i + 1, 2, "\\)") == 0 || k.compare(i + 1, 2, "\\|") == 0) {
                anchor();
                ++i;
                continue;
            }
            break;
        case '.':
            not_literal();
            ++i;
            caret_anchors = false;
            star_ordinary = false;
            continue;
        case '[': {
            const std::size_t end = bracket_end(k, i);
            if (end == std::string::npos) {
                shape.understood = false;
                return shape;
            }
            not_literal();
            i = end;
            caret_anchors = false;
            star_ordinary = false;
            continue;
        }
        default:
            break;
        }
        add_byte(c, i + 1);
        ++i;
        caret_anchors = false;
        star_ordinary = false;
    }
    if (!groups.empty()) {
        shape.understood = false;
        return shape;
    }
    end_run();
    if (shape.has_alternation)
        shape.required.clear();
    return shape;
}

compiled_regex compile_regex(const std::string& keyword, int flags)
{
    compiled_regex compiled(new regex_t);
    if (::regcomp(compiled.get(), keyword.c_str(), flags) != 0) {
        // regcomp frees what it allocated on failure; only the holder remains.
        delete compiled.release();
        return nullptr;
    }
    return compiled;
}

// Does the line [begin, end) of `p` match? The line is handed over as a
// string of its own, so "^" and "\`" see its start.
bool line_matches(const regex_t& compiled, const char* p, std::size_t begin, std::size_t end)
{
    regmatch_t range[1];
    range[0].rm_so = 0;
    range[0].rm_eo = static_cast<regoff_t>(end - begin);
    return ::regexec(&compiled, p + begin, 0, range, REG_STARTEND) == 0;
}

std::size_t line_start(const char* p, std::size_t from, std::size_t at)
{
    const void* feed = at > from ? ::memrchr(p + from, '\n', at - from) : nullptr;
    return feed == nullptr ? from : static_cast<std::size_t>(static_cast<const char*>(feed) - p) + 1;
}

std::size_t line_end(const char* p, std::size_t at, std::size_t size)
{
    const void* feed = at < size ? std::memchr(p + at, '\n', size - at) : nullptr;
    return feed == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(feed) - p);
}

// The first occurrence of the matcher's bytes in [p, p + size), or nullptr:
// memchr for their rarest byte, then a comparison. When that byte turns out
// to be common in this text, memmem takes over.
const char* find_bytes(const line_matcher& m, const char* p, std::size_t size)
{
    const std::string& needle = m.literal;
    const std::size_t n = needle.size();
    if (n > size)
        return nullptr;
    const std::size_t rare = m.rare_at;
    const char* const last = p + (size - n) + rare; // the rare byte of the last possible start
    const char* scan = p + rare;
    std::size_t misses = 0;
    while (scan <= last) {
        const auto* hit = static_cast<const char*>(std::memchr(scan, needle[rare], static_cast<std::size_t>(last - scan) + 1));
        if (hit == nullptr)
            return nullptr;
        const char* start = hit - rare;
        if (std::memcmp(start, needle.data(), n) == 0)
            return start;
        scan = hit + 1;
        if (++misses > 8 && static_cast<std::size_t>(scan - p) < misses * 32) {
            const void* found = ::memmem(start + 1, static_cast<std::size_t>(p + size - start - 1), needle.data(), n);
            return static_cast<const char*>(found);
        }
    }
    return nullptr;
}

// Only lines holding `required` can match: find each occurrence, check its line.
bool search_required_bytes(const line_matcher& m, const char* p, std::size_t size)
{
    std::size_t from = 0;
    while (from < size) {
        const char* found = find_bytes(m, p + from, size - from);
        if (found == nullptr)
            return false;
        const auto at = static_cast<std::size_t>(found - p);
        const std::size_t end = line_end(p, at, size);
        if (line_matches(*m.per_line, p, line_start(p, from, at), end))
            return true;
        from = end + 1;
    }
    return false;
}

// One regexec over all lines at once. REG_NEWLINE keeps "^", "$", "." and
// non-matching lists within a line, but a matching list ("[[:space:]]") or
// "\s", "\W" can still take a line feed, so a match that runs past the end of
// its line only says that its first line is worth a check of its own.
bool search_whole_buffer(const line_matcher& m, const char* p, std::size_t size)
{
    // The empty rest after a final line feed is no line.
    const std::size_t end = p[size - 1] == '\n' ? size - 1 : size;
    std::size_t from = 0;
    for (;;) {
        regmatch_t match[1];
        match[0].rm_so = static_cast<regoff_t>(from);
        match[0].rm_eo = static_cast<regoff_t>(end);
        if (::regexec(m.whole_buffer.get(), p, 1, match, REG_STARTEND) != 0)
            return false;
        const auto at = static_cast<std::size_t>(match[0].rm_so);
        const std::size_t stop = line_end(p, at, end);
        if (static_cast<std::size_t>(match[0].rm_eo) <= stop)
            return true;
        if (line_matches(*m.per_line, p, line_start(p, from, at), stop))
            return true;
        if (stop >= end)
            return false;
        from = stop + 1;
    }
}

} // namespace

line_matcher compile_line_matcher(const std::string& keyword)
{
    line_matcher m;
    m.per_line = compile_regex(keyword, 0);
    if (!m.per_line)
        return m; // no_line
    const keyword_shape shape = read_keyword(keyword);
    if (!shape.understood) {
        m.method = match_method::per_line;
        return m;
    }
    if (shape.whole_literal) {
        m.method = shape.literal.empty() ? match_method::every_line : match_method::literal;
        m.literal = shape.literal;
        m.rare_at = rarest_byte_position(m.literal);
        return m;
    }
    m.literal = shape.required;
    m.rare_at = rarest_byte_position(m.literal);
    if (!shape.has_back_reference && !shape.has_line_feed && !shape.has_buffer_anchor)
        m.whole_buffer = compile_regex(keyword, REG_NEWLINE);
    m.method = m.whole_buffer ? match_method::whole_buffer : match_method::per_line;
    return m;
}

bool has_matching_line(const line_matcher& m, std::string_view text)
{
    const char* p = text.data();
    const std::size_t size = text.size();
    switch (m.method) {
    case match_method::no_line:
        return false;
    case match_method::every_line:
        return size > 0;
    case match_method::literal:
        return find_bytes(m, p, size) != nullptr;
    case match_method::whole_buffer:
    case match_method::per_line:
        break;
    }
    if (size == 0)
        return false;
    if (!m.literal.empty())
        return search_required_bytes(m, p, size);
    // glibc takes NULs within REG_STARTEND bounds, but the one-line-at-a-time
    // call is the one every result is defined by; NUL texts are rare.
    if (m.method == match_method::whole_buffer && std::memchr(p, '\0', size) == nullptr)
        return search_whole_buffer(m, p, size);
    return has_matching_line_exact(*m.per_line, text);
}

bool has_matching_line_exact(const regex_t& compiled, std::string_view text)
{
    const char* p = text.data();
    const std::size_t size = text.size();
    std::size_t start = 0;
    while (start < size) {
        const std::size_t end = line_end(p, start, size);
        if (line_matches(compiled, p, start, end))
            return true;
        start = end + 1;
    }
    return false;
}

bool reference_has_matching_line(const std::string& keyword, std::string_view text)
{
    regex_t compiled;
    if (::regcomp(&compiled, keyword.c_str(), 0) != 0)
        return false;
    bool found = false;
    std::size_t start = 0;
    while (!found && start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        regmatch_t range[1];
        range[0].rm_so = 0;
        range[0].rm_eo = static_cast<regoff_t>(line.size());
        found = ::regexec(&compiled, line.data(), 0, range, REG_STARTEND) == 0;
        start = end + 1;
    }
    ::regfree(&compiled);
    return found;
}
