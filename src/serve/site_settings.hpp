// What every connection shares: the folders it serves from and the limits
// it keeps, fixed at start-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "serve/host_check.hpp"

// What one /search may spend before it is stopped and answered 503.
struct search_budget {
    std::chrono::milliseconds processor_time{2000};
    std::size_t megabytes = 256; // the matcher's heap, beside the threads' stacks
};

struct site_settings {
    int root_fd = -1;       // the site root, opened before anything is served
    int web_fd = -1;        // the front end's folder, or -1
    bool web_has_index = false;
    std::string root_name;  // names the root in log lines
    bool log = false;
    std::chrono::seconds idle_timeout{15};
    std::chrono::seconds ping_interval{15};
    std::size_t max_connections = 256;
    std::size_t max_event_streams = 64; // apart from the connections, which they would otherwise fill
    std::chrono::seconds head_timeout{10}; // from a request's first byte to the end of its head
    std::size_t search_cap = 1;
    search_budget search_limits;
    allowed_hosts hosts;
};

// Limits the tests shorten through the environment: MDINDEX_SERVE_SEARCHES
// (searches at once; default the processors the process may run on),
// MDINDEX_SERVE_IDLE (seconds an idle connection stays open; default 15),
// MDINDEX_SERVE_SEARCH_MS and MDINDEX_SERVE_SEARCH_MB (one search's processor
// time on each of its threads, and its memory; default 2,000 ms and 256 MB).
std::size_t search_cap_from_environment();
std::chrono::seconds idle_timeout_from_environment();
search_budget search_budget_from_environment();
