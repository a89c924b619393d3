// Fuzz target: shown_name on any bytes gives one line of printable, valid
// UTF-8 with no control byte; a name shown as it is is the name itself, and a
// quoted one reads back, escape by escape, as the name, so no two names are
// shown alike.
#include "check.hpp"
#include "io/report.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace {

// True when `text` is well-formed UTF-8 without C0, DEL or C1 controls.
bool is_printable_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                           : lead >= 0xF0 && lead <= 0xF4   ? 4
                                                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;
        char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if ((byte & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (byte & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if ((length > 1 && code < least[length]) || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
            code < 0x20 || (code >= 0x7F && code <= 0x9F))
            return false;
        i += length;
    }
    return true;
}

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The name a quoted form stands for, read as C reads a string literal (the
// escapes shown_name writes), or no value when it is no such form.
std::optional<std::string> read_back(std::string_view quoted)
{
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"')
        return std::nullopt;
    const std::string_view body = quoted.substr(1, quoted.size() - 2);
    std::string name;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '"')
            return std::nullopt;
        if (body[i] != '\\') {
            name += body[i];
            continue;
        }
        if (++i == body.size())
            return std::nullopt;
        const char c = body[i];
        const std::string_view named = "abtnvfr";
        const char values[] = {'\a', '\b', '\t', '\n', '\v', '\f', '\r'};
        if (const std::size_t at = named.find(c); at != std::string_view::npos) {
            name += values[at];
        } else if (c == '"' || c == '\\') {
            name += c;
        } else if (c == 'x' && i + 2 < body.size() && hex_digit(body[i + 1]) >= 0 && hex_digit(body[i + 2]) >= 0) {
            name += static_cast<char>(hex_digit(body[i + 1]) * 16 + hex_digit(body[i + 2]));
            i += 2;
        } else if (c >= '0' && c <= '7') {
            // Up to three octal digits, as in C.
            int value = 0;
            std::size_t digits = 0;
            while (digits < 3 && i + digits < body.size() && body[i + digits] >= '0' && body[i + digits] <= '7')
                value = value * 8 + (body[i + digits++] - '0');
            name += static_cast<char>(value);
            i += digits - 1;
        } else {
            return std::nullopt;
        }
    }
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string shown = shown_name(name);
    using fuzzcheck::require;
    require(is_printable_utf8(shown), "the shown name is printable UTF-8 without controls", name);
    if (shown == name) {
        require(name.empty() || name.front() != '"', "a name shown as it is does not start with '\"'", name);
        return 0;
    }
    const std::optional<std::string> back = read_back(shown);
    require(back.has_value(), "a changed name is a quoted C string", name);
    fuzzcheck::require_same(name, *back, "the quoted form reads back as the name", name);
    fuzzcheck::require_same(shown, quoted_name(name), "shown_name quotes as quoted_name does", name);
    return 0;
}
