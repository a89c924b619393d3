// The search command: posts with a line matching a basic regular expression.
#pragma once

#include <string>

// Walks _post/, finds every post with a line matching `keyword` (POSIX basic
// syntax, case-sensitive, bytes as bytes) and writes search.xml in the site root.
void output_search_xml(const std::string& keyword);
