// Simple case folding over UTF-8: ASCII by arithmetic, every other character by a binary search
// of the folding pairs; well-formedness as Unicode's table of UTF-8 byte sequences has it.
#include "search_index/case_fold.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The default bounds are those of an ordinary continuation byte; utf8_sequence_length narrows them
// for the second byte after certain leads.
bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF)
{
    return byte >= low && byte <= high;
}

// Writes one to four bytes without a bounds check and returns the position after them, so the
// caller must have the room. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
char* write_utf8(char* out, char32_t c)
{
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Checks nothing itself: `length` must be a result of 2, 3 or 4 from utf8_sequence_length for the
// same position, and any value but 2 or 3 is read as four bytes.
char32_t decode(std::string_view text, std::size_t at, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[at + i])); };
    switch (length) {
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

} // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at)
{
    // Past the end this reads as 0, which is no continuation byte, so a sequence cut off by the
    // end of the text gives 0.
    const auto byte = [&](std::size_t i) -> unsigned char { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
    const unsigned char lead = byte(0);
    // A zero lead is either a real NUL, of length 1, or the end of the text; only the position
    // tells them apart.
    if (lead < 0x80)
        return at < text.size() ? 1 : 0;
    // C0 and C1 are left out because they could only encode ASCII in an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF)
        return is_continuation(byte(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 a second byte under A0 would be overlong; after ED one above 9F would encode a
        // surrogate, U+D800 to U+DFFF.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return is_continuation(byte(1), low, high) && is_continuation(byte(2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0 a second byte under 90 would be overlong; after F4 one above 8F would pass
        // U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return is_continuation(byte(1), low, high) && is_continuation(byte(2)) && is_continuation(byte(3)) ? 4 : 0;
    }
    return 0;
}

char32_t fold_code_point(char32_t c)
{
    // The binary search needs case_fold_pairs in ascending order of `from`.
    const auto found = std::lower_bound(case_fold_pairs.begin(), case_fold_pairs.end(), c,
                                        [](const case_fold_pair& pair, char32_t value) { return pair.from < value; });
    return found != case_fold_pairs.end() && found->from == c ? found->to : c;
}

std::string fold_case(std::string_view text)
{
    std::string out;
    fold_case_into(text, out);
    return out;
}

void fold_case_into(std::string_view text, std::string& out)
{
    // Makes room for the longest result, then trims to the length written. `text` must not view
    // `out`, whose storage is resized and overwritten here.
    out.resize(max_folded_size(text.size()));
    out.resize(fold_case_to(text, out.data()));
}

std::size_t fold_case_to(std::string_view text, char* out)
{
    char* const start = out;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        // Eight ASCII bytes at a time: 0x20 added to each of 'A'..'Z' (no byte carries into the next).
        if (i + 8 <= size) {
            std::uint64_t eight;
            std::memcpy(&eight, in + i, 8);
            if ((eight & 0x8080808080808080ull) == 0) {
                const std::uint64_t from_a = eight + 0x3F3F3F3F3F3F3F3Full; // high bit: the byte >= 'A'
                const std::uint64_t past_z = eight + 0x2525252525252525ull; // high bit: the byte > 'Z'
                // 'Z' + 0x25 is 0x7F and '[' + 0x25 is 0x80, so only letters have the first high
                // bit without the second; 0x80 >> 2 is the 0x20 to add.
                eight |= ((from_a & ~past_z) & 0x8080808080808080ull) >> 2;
                std::memcpy(out, &eight, 8);
                out += 8;
                i += 8;
                continue;
            }
        }
        const unsigned char byte = in[i];
        if (byte < 0x80) {
            // 'A'..'Z' take the bit that makes them 'a'..'z', with no branch on the letter.
            *out++ = static_cast<char>(byte | (static_cast<unsigned>(byte - 'A') < 26u ? 0x20 : 0));
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        // Only one byte is passed over, so the next is tried as a start of its own: E2 41 gives E2
        // 61.
        if (length == 0) {
            *out++ = static_cast<char>(byte);
            ++i;
            continue;
        }
        out = write_utf8(out, fold_code_point(decode(text, i, length)));
        i += length;
    }
    return static_cast<std::size_t>(out - start);
}
