// Second, deliberately naive implementations of the header, tag, escaping and
// line matching rules. They are written from the rules alone, in a different
// shape from the code under test (stream line reading, explicit code point
// decoding, one regexec per line copied out), so a shared mistake is unlikely.
#pragma once

#include <cstdint>
#include <regex.h>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// White space as the classic locale counts it.
inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string trim_left(std::string s)
{
    std::size_t first = 0;
    while (first < s.size() && is_space(s[first]))
        ++first;
    return s.substr(first);
}

inline std::string trim(std::string s)
{
    s = trim_left(std::move(s));
    while (!s.empty() && is_space(s.back()))
        s.pop_back();
    return s;
}

inline std::vector<std::string> split_tags(const std::string& text)
{
    std::vector<std::size_t> separators;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == ' ' || text[i] == ',')
            separators.push_back(i);
    if (separators.empty())
        return {text};

    std::vector<std::string> tags{text.substr(0, separators.front())};
    separators.push_back(text.size()); // the text after the last separator is one more piece
    for (std::size_t k = 0; k + 1 < separators.size(); ++k) {
        const std::size_t from = separators[k] + 1;
        std::string piece = trim(text.substr(from, separators[k + 1] - from));
        if (!piece.empty())
            tags.push_back(piece);
    }
    return tags;
}

struct header {
    int result = 0;
    std::string date;
    std::vector<std::string> tags;
};

inline bool begins_with_marker(const std::string& line, const char* marker)
{
    return line.size() >= 2 && line.compare(0, 2, marker) == 0;
}

inline header read_header(const std::string& bytes)
{
    header found;
    std::istringstream in(bytes);
    std::string line;
    // eof after the first line means it had no line feed after it.
    if (!std::getline(in, line) || in.eof() || !begins_with_marker(line, "# "))
        return found;
    if (!std::getline(in, line) || !begins_with_marker(line, "> "))
        return found;
    found.date = trim_left(line.substr(2));
    if (!std::getline(in, line) || !begins_with_marker(line, "> "))
        return found;
    found.tags = split_tags(trim(line.substr(2)));
    found.result = 1;
    return found;
}

inline void append_utf8(std::uint32_t code_point, std::string& out)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Decodes the UTF-8 sequence at `i` by its bit pattern and sets `length`;
// returns false (length 1) when the byte does not begin a well-formed
// sequence: a stray continuation byte, a truncated sequence, an overlong
// form, a surrogate or a value past U+10FFFF.
inline bool decode_utf8(std::string_view s, std::size_t i, std::uint32_t& code_point,
                        std::size_t& length)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    length = 1;
    std::size_t need;
    std::uint32_t smallest;
    if (lead < 0x80) {
        code_point = lead;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        need = 2, smallest = 0x80, code_point = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 3, smallest = 0x800, code_point = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 4, smallest = 0x10000, code_point = lead & 0x07u;
    } else {
        return false;
    }
    if (i + need > s.size())
        return false;
    for (std::size_t k = 1; k < need; ++k) {
        const auto next = static_cast<unsigned char>(s[i + k]);
        if ((next & 0xC0) != 0x80)
            return false;
        code_point = (code_point << 6) | (next & 0x3Fu);
    }
    if (code_point < smallest || (code_point >= 0xD800 && code_point <= 0xDFFF) ||
        code_point > 0x10FFFF)
        return false;
    length = need;
    return true;
}

// The text an XML parser must read back from the escaped value: the value
// itself, with U+FFFD for every character XML 1.0 cannot carry and for every
// byte that does not begin a well-formed UTF-8 sequence.
inline std::string xml_text(std::string_view value)
{
    std::string text;
    std::size_t i = 0;
    while (i < value.size()) {
        std::uint32_t code_point = 0;
        std::size_t length = 1;
        const bool valid = decode_utf8(value, i, code_point, length);
        const bool allowed = valid &&
                             (code_point >= 0x20 || code_point == '\t' || code_point == '\n' ||
                              code_point == '\r') &&
                             code_point != 0xFFFE && code_point != 0xFFFF;
        append_utf8(allowed ? code_point : 0xFFFD, text);
        i += length;
    }
    return text;
}

inline bool is_unreserved_path_byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

// The definition of a search hit: `keyword` compiled by plain regcomp (basic
// syntax, no flags) and each line, copied into a string of its own, handed to
// regexec (REG_STARTEND, so NULs stay in the line).
inline bool has_matching_line(const std::string& keyword, std::string_view text)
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
        const std::string line(text.substr(start, end - start));
        regmatch_t range[1];
        range[0].rm_so = 0;
        range[0].rm_eo = static_cast<regoff_t>(line.size());
        found = ::regexec(&compiled, line.c_str(), 0, range, REG_STARTEND) == 0;
        start = end + 1;
    }
    ::regfree(&compiled);
    return found;
}

} // namespace reference
