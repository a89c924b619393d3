// The server's lines on standard error, each "mdindex-serve: PATH: REASON",
// written whole so lines from several threads never interleave.
#pragma once

#include <string>
#include <string_view>

void report(std::string_view path, std::string_view reason);

// `text` with its control bytes shown as %XX, for a line that shows what a
// client sent: the line stays one line and cannot drive the terminal.
std::string printable_text(std::string_view text);
