// The server's lines on standard error: one write per line, so the threads'
// lines and the update child's (which shares the descriptor) never mix.
#include "serve/report.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

void report(std::string_view path, std::string_view reason)
{
    std::string line = "mdindex-serve: ";
    line.append(path).append(": ").append(reason).push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

std::string printable_text(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += '%';
            shown += digits[byte >> 4];
            shown += digits[byte & 15];
        } else {
            shown += c;
        }
    }
    return shown;
}
