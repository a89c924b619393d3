// The server's lines on standard error, each "mdindex-serve: PATH: REASON",
// written whole so lines from several threads never interleave.
#pragma once

#include <string_view>

void report(std::string_view path, std::string_view reason);
