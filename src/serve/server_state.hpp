// What the listener and every session share: the site's settings, the event
// hub, the search gate, the count of open connections, the offsets files of
// the post lists, the searches shared by requests.
//
// The error rule of serve/: what fails at start (options, site root,
// address) is thrown as error_stop and ends the program with status 2; once
// serving, nothing is thrown to the event loop: a request that fails gets
// its answer (responses.hpp) and, where the server is at fault, a line on
// standard error.
#pragma once

#include "serve/event_hub.hpp"
#include "serve/list_offsets_cache.hpp"
#include "serve/search_gate.hpp"
#include "serve/search_runs.hpp"
#include "serve/site_settings.hpp"
#include "serve/waiting_connections.hpp"

#include "serve/net.hpp"

#include <atomic>
#include <cstddef>

// Outlives the listener and every session.
struct server_state {
    site_settings site;
    event_hub& events;
    search_gate searches;
    std::atomic<std::size_t> open_connections{0}; // event streams not counted
    std::atomic<std::size_t> event_streams{0};
    waiting_connections waiting{};
    list_offsets_cache offsets{};
    search_runs shared_searches{};
};
