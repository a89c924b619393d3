// Start-up, the run and the shutdown. Everything that can fail at start
// (options, site root, address) fails before the first line on standard
// output, with one line on standard error and status 2.
#include "serve/serve_main.hpp"

#include "catalogue/site_layout.hpp"
#include "io/environment.hpp"
#include "io/locations.hpp"
#include "io/output_file.hpp"
#include "serve/http_server.hpp"
#include "serve/index_freshness.hpp"
#include "serve/options.hpp"
#include "serve/responses.hpp"
#include "io/report.hpp"
#include "serve/search_child.hpp"
#include "serve/server_state.hpp"
#include "serve/site_updates.hpp"
#include "serve/tree_watcher.hpp"
#include "serve/update_runner.hpp"
#include "update/update_run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <iostream>
#include <sys/stat.h>
#include <thread>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace {

constexpr int exit_error = 2;
// How long the server waits at Ctrl-C for a running update to end; it ends
// with the process after that (its files appear whole or not at all).
constexpr auto update_grace = std::chrono::seconds(5);

void require_site_root(const std::string& root)
{
    struct stat info {};
    const std::string config = root + "/" + std::string(config_file_name);
    if (::stat(root.c_str(), &info) != 0 && errno == ENOENT)
        throw error_stop(root, "no such folder; `mdindex-new` makes a starter site in it");
    if (::stat(config.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw error_stop(root, "not a site root: it needs " + std::string(config_file_name) +
                                    " (`mdindex-new` makes a starter site in a new or empty folder)");
}

std::string absolute_path_of(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string absolute(resolved);
    std::free(resolved);
    return absolute;
}

// The front end's folder, opened, and whether it has the page for the site address.
void open_web_dir(site_settings& site)
{
    const std::string web = find_web_dir();
    site.web_fd = ::open(web.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    site.web_has_index = site.web_fd >= 0 && ::fstatat(site.web_fd, "index.html", &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(info.st_mode);
}

void enter_site_root(site_settings& site, const std::string& root)
{
    require_site_root(root);
    if (::chdir(root.c_str()) != 0)
        throw error_stop(root, std::strerror(errno));
    site.root_fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (site.root_fd < 0)
        throw error_stop(root, std::strerror(errno));
}

net::ip::tcp::endpoint endpoint_of(const serve_options& options)
{
    boost::system::error_code error;
    const net::ip::address address = net::ip::make_address(options.bind, error);
    if (error)
        throw error_stop(options.bind, "not an IP address");
    return {address, options.port};
}

std::string address_text(const net::ip::tcp::endpoint& where, unsigned short port)
{
    const std::string host = where.address().to_string();
    return "http://" + (where.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

// Each worker keeps an epoll, a timer and an event descriptor of its own:
// under a low descriptor limit fewer workers leave room for connections.
// The address space the process maps now.
std::size_t mapped_bytes()
{
    std::size_t pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Under an address-space limit each thread's stack takes its share: the
// workers (and the listener's thread) are as many as leave room for the
// connections' memory, rather than as many as fit.
std::size_t threads_that_fit_the_address_space(std::size_t wanted)
{
    constexpr std::size_t room_for_connections = 16u << 20;
    constexpr std::size_t default_stack = 8u << 20;
    struct rlimit space;
    if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
        return wanted;
    struct rlimit stack;
    const std::size_t stack_bytes = ::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY
                                        ? static_cast<std::size_t>(stack.rlim_cur)
                                        : default_stack;
    const std::size_t used = mapped_bytes() + room_for_connections;
    const std::size_t limit = static_cast<std::size_t>(space.rlim_cur);
    const std::size_t fit = limit > used ? (limit - used) / std::max<std::size_t>(stack_bytes, 1) : 0;
    return std::clamp<std::size_t>(fit > 0 ? fit - 1 : 0, 1, wanted);
}

std::size_t io_thread_count()
{
    std::size_t count = std::clamp<std::size_t>(processor_count(), 2, 16);
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        count = std::min(count, std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur) / 12));
    return threads_that_fit_the_address_space(count);
}

// Makes the io_context take its descriptors now, where a shortage is a
// start-up failure, rather than with its first connection, where it would
// be thrown out of a running thread.
bool take_descriptors(net::io_context& context)
{
    try {
        net::ip::tcp::socket probe(context);
        probe.open(net::ip::tcp::v4());
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    }
}

// A handler that throws (memory running out in one connection, say) costs
// that connection, not the thread every other one on it shares.
void run_until_stopped(net::io_context& context)
{
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& error) {
            report("connection", std::string("dropped: ") + error.what());
        }
    }
}

// The threads that run the listener's and the workers' io_contexts. A worker
// whose descriptors or thread cannot be had is left out: fewer workers, down
// to one; with none the server cannot start.
struct io_threads {
    net::io_context listener;
    std::vector<std::unique_ptr<net::io_context>> workers;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::vector<std::thread> threads;

    std::vector<net::io_context*> worker_list() const
    {
        std::vector<net::io_context*> list;
        for (const auto& worker : workers)
            list.push_back(worker.get());
        return list;
    }

    void start(const std::string& root_name, std::size_t wanted)
    {
        if (!take_descriptors(listener))
            throw error_stop(root_name, "cannot start: too few file descriptors");
        try {
            keep_running.push_back(net::make_work_guard(listener));
            threads.emplace_back([this] { run_until_stopped(listener); });
        } catch (const std::system_error& error) {
            throw error_stop(root_name, std::string("cannot start a thread: ") + error.code().message());
        }
        for (std::size_t i = 0; i < wanted; ++i) {
            auto worker = std::make_unique<net::io_context>(1);
            if (!take_descriptors(*worker))
                break;
            keep_running.push_back(net::make_work_guard(*worker));
            try {
                threads.emplace_back([context = worker.get()] { run_until_stopped(*context); });
            } catch (const std::system_error&) {
                keep_running.pop_back();
                break;
            }
            workers.push_back(std::move(worker));
        }
        if (workers.empty())
            throw error_stop(root_name, "cannot start: no thread or descriptors left for connections");
    }

    void stop_and_join()
    {
        listener.stop();
        for (const auto& worker : workers)
            worker->stop();
        for (std::thread& thread : threads)
            if (thread.joinable())
                thread.join();
    }

    ~io_threads() { stop_and_join(); }
};

int run_server(const serve_options& options)
{
    site_settings site;
    site.log = options.log;
    site.search_cap = search_cap_from_environment();
    site.idle_timeout = idle_timeout_from_environment();
    site.search_limits = search_budget_from_environment();
    site.hosts = allowed_hosts{options.bind, options.allowed_hosts};
    open_web_dir(site);
    // Named before the root is entered, since MDINDEX_WEB_DIR may be relative.
    const std::string web_dir = site.web_has_index ? absolute_path_of(find_web_dir()) : std::string();
    site.root_name = absolute_path_of(options.root);
    enter_site_root(site, options.root);
    const net::ip::tcp::endpoint where = endpoint_of(options);

    // The listener's io_context runs the acceptor and the signals; each worker
    // runs until stopped, even while it has no connection.
    io_threads io;
    io.start(site.root_name, io_thread_count());
    event_hub events;
    server_state state{site, events, search_gate(site.search_cap)};
    std::optional<http_server> server;
    try {
        server.emplace(io.listener, io.worker_list(), where, state);
    } catch (const boost::system::system_error& error) {
        const bool in_use = error.code() == boost::system::errc::address_in_use;
        throw error_stop(options.bind + ":" + std::to_string(options.port),
                          error.code().message() + (in_use ? "; `--port 0` takes a free port" : ""));
    }
    std::promise<void> stop_requested;
    net::signal_set signals(io.listener, SIGINT, SIGTERM);
    signals.async_wait([&stop_requested](boost::system::error_code, int) { stop_requested.set_value(); });

    site_updates site_index;
    std::optional<update_runner> updates;
    std::optional<tree_watcher> watcher;
    std::thread lag_check;
    // The watches: one per folder, whose setting up costs about a tenth of an update.
    const auto watch_the_site = [&] {
        watcher.emplace(site.root_name, web_dir,
                        tree_watcher::callbacks{[&updates, &state, &site_index](post_changes&& changes) {
                                                    // A list written to by hand is left as it is until an update.
                                                    const bool asks_for_update = !changes.empty();
                                                    if (asks_for_update)
                                                        state.shared_searches.forget_all();
                                                    site_index.add(std::move(changes));
                                                    if (asks_for_update)
                                                        updates->request();
                                                },
                                                [&events](const std::string& address) {
                                                    events.publish(change_event_text(address));
                                                }});
        site_index.watch_with([&watcher] { return watcher->catch_up(); });
    };
    std::optional<timespec> indexed_at_start;
    if (options.watch) {
        prepare_process_for_repeated_runs();
        updates.emplace([&site_index] { return site_index.run(); },
                        [&events](int status) {
                            events.publish(update_event_text(status));
                            // Freeing a long list's old blocks waits no page.
                            remove_swapped_out_files();
                        });
        if (index_is_missing()) {
            // A site never indexed is indexed before the address is printed, so the first page
            // shows its posts; its watches follow (set up beside the update, they slowed its walk
            // of the same folders by as much as they took).
            indexed_at_start.emplace();
            ::clock_gettime(CLOCK_REALTIME, &*indexed_at_start);
            updates->wait_for_run(updates->run_now());
        } else {
            try {
                watch_the_site();
            } catch (const std::system_error& error) {
                throw error_stop(site.root_name, std::string("cannot start watching: ") + error.code().message());
            }
            // A site that changed while no server watched it is served at once, and the walk that
            // finds a newer post runs beside, asking for an update as a watched change does.
            lag_check = std::thread([&updates, &site_index] {
                if (index_lags_behind()) {
                    site_index.add(post_changes{true, {}, {}, {}, false, true, {}});
                    updates->request();
                }
            });
        }
    }
    std::cout << "serving " << shown_name(site.root_name) << " at " << address_text(where, server->port()) << std::endl;
    server->start();
    if (indexed_at_start) {
        try {
            watch_the_site();
        } catch (const std::system_error& error) {
            report(site.root_name, std::string("cannot start watching: ") + error.code().message());
        }
        // The list files the start-up update left were not watched until now.
        post_changes unwatched;
        unwatched.index_files_unseen = true;
        unwatched.entries_changed = true;
        site_index.add(std::move(unwatched));
        // A post written since the start-up update began, which it may have read before the
        // post's folder was watched, asks for one more update.
        // It reads every post again: the start-up update may have kept the header read before the change.
        lag_check = std::thread([&updates, &site_index, since = *indexed_at_start] {
            if (posts_changed_since(since)) {
                site_index.add(post_changes{true, {}, {}, {}, false, true, {}});
                updates->request();
            }
        });
    }

    stop_requested.get_future().wait();
    server->stop();
    if (watcher)
        watcher->stop();
    if (lag_check.joinable())
        lag_check.join();
    if (updates)
        updates->stop(update_grace);
    remove_swapped_out_files();
    io.stop_and_join();
    // The process ends without destroying the sessions, and the kernel closes
    // every connection; a search child still running ends within its budget.
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace

int serve_main(int argc, char** argv)
{
    set_program_name("mdindex-serve");
    if (is_search_child(argc, argv))
        return run_search_child(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const serve_options options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
        if (options.help) {
            std::cout << usage_text();
            return 0;
        }
        if (options.version) {
            std::cout << "mdindex-serve " << MDINDEX_VERSION << "\n";
            return 0;
        }
        return run_server(options);
    } catch (const error_stop& error) {
        report(error.path(), error.reason());
        return exit_error;
    }
}
