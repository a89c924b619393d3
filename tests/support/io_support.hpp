// Support for the tests of the file layer: runs of the binary that go on in
// the background (to signal them or hold a lock against them), runs under a
// descriptor limit, and a working directory held for in-process writes.
#pragma once

#include "robustness.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace testkit {

// mdindex started in `root` and left running, with the bounded runs' time
// limit. A run not waited for is killed and reaped when this goes.
class background_run {
public:
    background_run(const fs::path& root, const std::vector<std::string>& args);
    ~background_run();
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the run to end: its status (128 + signal when a signal ended it) and output.
    run_result wait();

private:
    temp_dir capture_;
    pid_t pid_ = -1;
};

// Polls /proc/locks until `pid` waits for a flock, for at most `seconds`;
// false when it never does (or the run ended first).
bool waits_for_a_lock(pid_t pid, unsigned seconds);

// A bounded run whose process may hold at most `limit` descriptors, with
// only standard input, output and error open when it starts.
run_result run_with_descriptor_limit(const fs::path& root, const std::vector<std::string>& args, unsigned limit);

// Makes `folder` the working directory until this goes, as the programs
// have the site root; the output layer is then tested in process.
class working_directory {
public:
    explicit working_directory(const fs::path& folder);
    ~working_directory();
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

private:
    fs::path previous_;
};

// The permission bits, owner and group of `path` (a link not followed).
struct file_attributes {
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
    bool operator==(const file_attributes&) const = default;
};
file_attributes attributes_of(const fs::path& path);

} // namespace testkit
