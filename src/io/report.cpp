// Lines on standard error, each handed to the kernel in one write.
#include "io/report.hpp"

#include "io/file.hpp"

#include <atomic>
#include <string>
#include <unistd.h>

namespace {

std::string program_name = "mdindex";
std::atomic<std::size_t> write_failures{0};

// The length of the printable character that starts at `at`: 1 for a
// printable ASCII byte, 2 to 4 for a well-formed UTF-8 sequence (no overlong
// form, no surrogate, nothing past U+10FFFF) that is not a C1 control; 0
// where the byte has to be escaped.
std::size_t printable_length(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned lead = byte(0);
    if (lead < 0x80)
        return lead >= 0x20 && lead != 0x7f ? 1 : 0;
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (byte(k) & 0x3f);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return code <= 0x9f ? 0 : length;
}

bool is_shown_as_it_is(std::string_view name)
{
    if (!name.empty() && name.front() == '"')
        return false;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = printable_length(name, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// The C escape of a byte that cannot be shown: the named ones, other ASCII
// controls in octal, every other byte in hex. `next` is the byte after it,
// since "\0" before a digit would read as a longer octal number.
void append_escape(std::string& out, unsigned char byte, int next)
{
    static const char hex[] = "0123456789abcdef";
    switch (byte) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    if (byte == 0 && !(next >= '0' && next <= '7')) {
        out += "\\0";
    } else if (byte < 0x80) {
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    } else {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
}

// The text of a line with every byte that cannot be shown escaped, not
// quoted: names in it are quoted by whoever put them there, and this keeps a
// line one line whatever else reached it (a parser's message, say).
void append_shown_text(std::string& out, std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = printable_length(text, at);
        if (length == 0) {
            const int next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : -1;
            append_escape(out, static_cast<unsigned char>(text[at]), next);
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
}

std::string line_of(std::string_view path, std::string_view middle, std::string_view text)
{
    std::string line;
    line.reserve(program_name.size() + path.size() + middle.size() + text.size() + 5);
    line += program_name;
    line += ": ";
    line += shown_name(path);
    line += middle;
    append_shown_text(line, text);
    line += '\n';
    return line;
}

void write_line(std::string_view path, std::string_view middle, std::string_view text)
{
    const std::string line = line_of(path, middle, text);
    write_fully(STDERR_FILENO, line.data(), line.size());
}

} // namespace

std::string report_text(std::string_view path, std::string_view reason)
{
    return line_of(path, ": ", reason);
}

void set_program_name(std::string_view name)
{
    program_name = name;
}

std::string quoted_name(std::string_view name)
{
    std::string out;
    out.reserve(name.size() + 2);
    out += '"';
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = printable_length(name, at);
        if (length == 0) {
            const int next = at + 1 < name.size() ? static_cast<unsigned char>(name[at + 1]) : -1;
            append_escape(out, static_cast<unsigned char>(name[at]), next);
            ++at;
            continue;
        }
        if (name[at] == '"' || name[at] == '\\')
            out += '\\';
        out.append(name, at, length);
        at += length;
    }
    out += '"';
    return out;
}

std::string shown_name(std::string_view name)
{
    return is_shown_as_it_is(name) ? std::string(name) : quoted_name(name);
}

void report(std::string_view path, std::string_view reason)
{
    write_line(path, ": ", reason);
}

void report_warning(std::string_view path, std::string_view text)
{
    write_line(path, ": warning: ", text);
}

void report_write_failure(std::string_view path, std::string_view reason)
{
    write_failures.fetch_add(1, std::memory_order_relaxed);
    report(path, reason);
}

std::size_t write_failure_count()
{
    return write_failures.load(std::memory_order_relaxed);
}
