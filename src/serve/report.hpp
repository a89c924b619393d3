// What the server shows of a client's bytes in its lines on standard error
// (which go through the one reporting path, as "mdindex-serve: PATH: REASON").
#pragma once

#include "io/report.hpp"

#include <string>
#include <string_view>

// `text` with its control bytes shown as %XX, for a line that shows what a
// client sent: the line stays one line and cannot drive the terminal.
std::string printable_text(std::string_view text);
