// XML 1.0 can carry neither the C0 controls other than tab, line feed and
// carriage return, nor U+FFFE/U+FFFF, nor bytes that are not UTF-8; a parser
// rejects the whole document for one of them. File names and header lines
// come from anywhere, so every value is made safe here and nowhere else.
#include "writers/xml_text.hpp"

#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto continuation = [&](std::size_t k, unsigned lo, unsigned hi) {
        return k < s.size() && byte(k) >= lo && byte(k) <= hi;
    };
    const unsigned lead = byte(i);
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(i + 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 would be overlong below A0; ED above 9F would be a surrogate.
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
        return continuation(i + 1, lo, hi) && continuation(i + 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 would be overlong below 90; F4 above 8F would pass U+10FFFF.
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(i + 1, lo, hi) && continuation(i + 2, 0x80, 0xBF) &&
                       continuation(i + 3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

bool is_xml_noncharacter(std::string_view sequence)
{
    return sequence == "\xEF\xBF\xBE" || sequence == "\xEF\xBF\xBF";
}

// What an ASCII byte becomes; empty for bytes that are copied as they are.
constexpr std::array<std::string_view, 128> ascii_replacements = [] {
    std::array<std::string_view, 128> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = replacement;
    table['\t'] = "&#9;";
    table['\n'] = "&#10;";
    table['\r'] = "&#13;";
    table['&'] = "&amp;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    table['"'] = "&quot;";
    return table;
}();

// Whether a byte is copied as it is: an ASCII byte without a replacement.
constexpr std::array<bool, 256> copied_as_is = [] {
    std::array<bool, 256> table{};
    for (std::size_t c = 0; c < ascii_replacements.size(); ++c)
        table[c] = ascii_replacements[c].empty();
    return table;
}();

// Where the first byte at or after `i` stands that is not copied as it is (a
// control, & < > ", or a byte of 0x80 or more), or the end. Values are
// mostly plain ASCII, so they are looked at sixteen bytes at a time.
std::size_t skip_plain_bytes(std::string_view value, std::size_t i)
{
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i ampersand = _mm_set1_epi8('&');
    const __m128i less = _mm_set1_epi8('<');
    const __m128i greater = _mm_set1_epi8('>');
    const __m128i quote = _mm_set1_epi8('"');
    for (; i + 16 <= value.size(); i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
        // Compared as signed bytes, 0x80 and above are negative: one test
        // finds them and the controls.
        __m128i special = _mm_cmplt_epi8(bytes, space);
        special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, ampersand));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, less));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, greater));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, quote));
        if (const int found = _mm_movemask_epi8(special); found != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(found)));
    }
#endif
    // Most values are short (a date, a tag), so this loop sees most bytes.
    while (i < value.size() && copied_as_is[static_cast<unsigned char>(value[i])])
        ++i;
    return i;
}

} // namespace

void xml_escape(std::string_view value, std::string& out)
{
    std::size_t clean_from = 0;
    std::size_t i = 0;
    const auto copy_clean_run = [&] { out.append(value.substr(clean_from, i - clean_from)); };
    for (;;) {
        i = skip_plain_bytes(value, i);
        if (i == value.size())
            break;
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte < 0x80) {
            copy_clean_run();
            out.append(ascii_replacements[byte]);
            clean_from = ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(value, i);
        if (length != 0 && !is_xml_noncharacter(value.substr(i, length))) {
            i += length;
            continue;
        }
        copy_clean_run();
        out.append(replacement);
        // An invalid byte is replaced on its own; a whole non-character at once.
        i += length == 0 ? 1 : length;
        clean_from = i;
    }
    copy_clean_run();
}

void percent_encode_path(std::string_view path, std::string& out)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~' || byte == '/';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
}

std::string_view xml_prolog(xml_declaration form)
{
    return form == xml_declaration::sitemap ? "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                            : "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
}
