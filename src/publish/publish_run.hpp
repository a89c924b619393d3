// The whole run of mdindex-publish, from the command line to the exit status.
#pragma once

#include <string>
#include <vector>

inline constexpr int publish_exit_error = 2;

// Runs mdindex-publish with the words after the program name; returns the exit status.
int publish_main(const std::vector<std::string>& words);

// The share of posts (0 to 1) that have the modification second most of them
// share, given each post's second.
double largest_same_second_share(std::vector<long long> seconds);

// True when `folder` (an absolute path) lies in a git work tree: it or a
// folder above it holds ".git".
bool is_in_git_work_tree(const std::string& folder);
