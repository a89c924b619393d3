// Failure reporting for the fuzz targets: a broken property prints what was
// expected and what came out, then aborts, so libFuzzer saves the input and a
// replay run fails.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

// Bytes as a C string literal body: a failing input is often invisible
// (NUL, CR, a lone UTF-8 continuation byte), so everything outside printable
// ASCII is spelled out.
inline std::string spelled_out(std::string_view bytes, std::size_t limit = 400)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (bytes.size() > limit)
        out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

[[noreturn]] inline void fail(const char* what, std::string_view input, const std::string& detail)
{
    std::fprintf(stderr, "property failed: %s\n  input: \"%s\"\n%s", what,
                 spelled_out(input).c_str(), detail.c_str());
    std::abort();
}

inline void require(bool holds, const char* what, std::string_view input)
{
    if (!holds)
        fail(what, input, "");
}

inline void require_same(std::string_view expected, std::string_view actual, const char* what,
                         std::string_view input)
{
    if (expected != actual)
        fail(what, input,
             "  expected: \"" + spelled_out(expected) + "\"\n  actual:   \"" + spelled_out(actual) +
                 "\"\n");
}

inline std::string spelled_out_list(const std::vector<std::string>& items)
{
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "\"" : ", \"") + spelled_out(items[i]) + "\"";
    return out + "}";
}

inline void require_same_list(const std::vector<std::string>& expected,
                              const std::vector<std::string>& actual, const char* what,
                              std::string_view input)
{
    if (expected != actual)
        fail(what, input,
             "  expected: " + spelled_out_list(expected) + "\n  actual:   " +
                 spelled_out_list(actual) + "\n");
}

} // namespace fuzzcheck
