// The command line of mdindex-publish.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

struct publish_options {
    std::string root = ".";
    std::string out; // empty: ROOT/public
    bool update = true;
    bool quiet = false; // no summary line and no progress line
    bool help = false;
    bool version = false;
};

// A command line that names no valid run; the text says which word and why.
struct publish_usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

publish_options parse_publish_options(const std::vector<std::string>& words);

// The text --help prints.
const char* publish_usage_text();
