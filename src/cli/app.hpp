// Start-up, command dispatch, the update run and the search command.
//
// The error rule of cli/: the runs throw error_stop for what stops them, and
// run_mdindex reports it once and returns exit_error_stop; every other
// outcome is an exit status.
#pragma once

#include <string>
#include <vector>

// Exit statuses beyond the dispatch table's 0 and 1.
inline constexpr int exit_error_stop = 2;    // the run stopped on an error
inline constexpr int exit_write_failure = 3; // some output file could not be written

// Runs mdindex with the words after the program name; returns the exit status.
int run_mdindex(const std::vector<std::string>& words);

// The update run; returns its exit status. Errors are thrown.
int run_update();

// The search command: the posts of _post/ with a line matching `keyword`
// into search.xml; returns its exit status. Errors are thrown.
int run_search(const std::string& keyword);
