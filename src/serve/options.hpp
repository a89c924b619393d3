// The command line of mdindex-serve.
#pragma once

#include <string>
#include <vector>

struct serve_options {
    std::string root = ".";
    std::string bind = "127.0.0.1";
    unsigned short port = 8080; // 0: any free port, the one taken is printed
    bool watch = true;
    bool log = false; // one line per request on standard error
    std::vector<std::string> allowed_hosts; // --allow-host, beside the loopback names
    bool help = false;
    bool version = false;
};

// Throws error_stop naming the word and why, for a command line that names no valid run.
serve_options parse_options(const std::vector<std::string>& words);

// The text --help prints.
const char* usage_text();
