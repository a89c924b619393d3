// The one way the programs speak on standard error: "PROGRAM: PATH: REASON"
// lines, warnings marked as such, and the count of output files that could
// not be written, from which a run's exit status follows.
#pragma once

#include <cerrno>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// The name every line starts with; "mdindex" unless a program sets its own.
void set_program_name(std::string_view name);

// A path or name as every message shows it. Names come from whoever wrote the
// tree or the request, so a line feed would split a line and an escape byte
// would drive the terminal: a name whose bytes are all printable valid UTF-8
// (and that does not start with '"') is shown as it is; any other is put in
// double quotes with C-style escapes, as GNU tools quote names: \n, \t and
// the like, other control bytes in octal (\033), bytes of invalid UTF-8 and
// of C1 controls in hex (\xff), and '"' and '\' after a backslash.
std::string shown_name(std::string_view name);

// The same escapes, always in double quotes: a name inside a sentence.
std::string quoted_name(std::string_view name);

// "PROGRAM: PATH: REASON", written whole in one call, so lines from several
// threads never interleave. PATH is shown with shown_name; a name inside
// REASON is the caller's to quote.
void report(std::string_view path, std::string_view reason);

// The line report(path, reason) writes, line feed included, for a caller
// that must write it later where it cannot build one.
std::string report_text(std::string_view path, std::string_view reason);

// "PROGRAM: PATH: warning: TEXT": something was skipped or is doubtful; the
// run goes on and its exit status does not change.
void report_warning(std::string_view path, std::string_view text);

// An output file could not be written: reported, and counted here.
void report_write_failure(std::string_view path, std::string_view reason);

// How many output files failed in this process; a run with failures exits 3.
std::size_t write_failure_count();

// Errors that belong to the process or the machine, not to the file at
// hand (out of descriptors or memory, a failing disk): a post passed over
// or listed without its header for one of them would be silent damage, so
// they stop the run instead.
inline bool is_failure_of_the_run(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

// An error that stops the run: what it concerns (a path, or the command) and
// why. The caller at the top reports it once and ends with status 2.
class error_stop : public std::runtime_error {
public:
    error_stop(std::string path, std::string reason)
        : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(std::move(reason))
    {
    }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    std::string reason_;
};
