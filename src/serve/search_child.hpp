// A /search run in a child process of its own (this program started again
// with --search-child), under a processor-time and a memory budget the
// kernel enforces: a back-reference keyword can keep regexec busy for
// minutes inside one call or grow it to gigabytes, which no thread could be
// stopped from; a process can be, and is, when its client goes away.
#pragma once

#include "serve/net.hpp"
#include "serve/site_settings.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// How a search child ended.
enum class search_outcome {
    found,           // `body` is the search.xml document (the streamed form, when read as it came)
    invalid_keyword, // likewise, with no hits: the keyword is no basic regular expression
    too_complex,     // `body` says why compiling the keyword is beyond bounds
    over_budget,     // it used up its processor time or memory, or ran too long on the clock
    not_started,     // no process, pipe or memory for it: the server is short of them
    failed,          // it ended otherwise
};

struct search_child_result {
    search_outcome outcome = search_outcome::failed;
    std::string body;
};

// The outcome of one keyword from the status the child gives it (its exit
// status, when it searched for that keyword alone).
search_outcome outcome_of_status(int status);

// True when the command line is that of a search child.
bool is_search_child(int argc, char** argv);

// The child's whole run: searches _post/ of the working directory for each
// of its keywords in one walk and writes on standard output, in frames (see
// search_child.cpp), the streamed form of each keyword's document
// (search_xml.hpp), the hits as they are found, and each keyword's outcome;
// its exit status tells whether it got to the end. Its budget is one
// search's for each keyword.
int run_search_child(int argc, char** argv);

// The parent's side of one child. start() calls `done` once on the
// executor, unless cancel() came first: then the child is killed and
// nothing is called. With `on_output`, the child's output is handed to it
// as it comes, on the executor, and `body` is left empty.
class search_child : public std::enable_shared_from_this<search_child> {
public:
    using callback = std::function<void(search_child_result)>;

    explicit search_child(net::any_io_executor executor);
    ~search_child();

    void start(const std::vector<std::string>& keywords, std::size_t threads, const search_budget& budget,
               callback done, std::function<void(std::string_view)> on_output = {});
    void cancel();
    // Runs the child behind every other process (nice 19) while nobody waits
    // for what it finds, and as before again when somebody does (raising a
    // priority may be refused, except to the superuser: it then stays behind).
    void run_behind(bool behind);

private:
    void read_more();
    void finish();
    void kill_child();

    net::posix::stream_descriptor output_;
    net::steady_timer deadline_;
    pid_t pid_ = -1;
    bool over_time_ = false;
    bool cancelled_ = false;
    std::string body_;
    // A common keyword's hits come at tens of megabytes a second: reads this
    // large keep the reading thread's wake-ups few.
    std::vector<char> chunk_ = std::vector<char>(256 * 1024);
    callback done_;
    std::function<void(std::string_view)> on_output_;
};
