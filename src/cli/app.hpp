// Command dispatch, the update command and the search command.
//
// The error rule of cli/: the runs throw error_stop for what stops them, and
// run_mdindex reports it once and returns exit_error_stop; every other
// outcome is an exit status.
#pragma once

#include "update/update_run.hpp"

#include <string>
#include <vector>

// Runs mdindex with the words after the program name; returns the exit status.
int run_mdindex(const std::vector<std::string>& words);

// The update run; returns its exit status. Errors are thrown.
int run_update();

// The search command: the posts of _post/ with a line matching `keyword`
// into search.xml; returns its exit status. Errors are thrown.
int run_search(const std::string& keyword);
