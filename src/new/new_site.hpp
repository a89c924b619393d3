// mdindex-new: a starter site (config.xml, about.md and two posts in one
// class), made only in a new or empty folder so that nothing is overwritten.
// Every failure throws error_stop (io/report.hpp) naming the path and why.
#pragma once

#include <string>
#include <vector>

struct new_site_options {
    std::string dir;
    std::string title; // empty: the folder's name
    std::string url = "http://127.0.0.1:8080/";
    std::string lang = "en";
    bool help = false;
    bool version = false;
};

// Parses DIR [--title T] [--url U] [--lang L] (a value after a space or
// "="); a bad command line throws error_stop naming the word.
new_site_options parse_new_site_options(const std::vector<std::string>& words);

// One file of the starter site: its path below the root and its bytes.
struct starter_file {
    std::string path;
    std::string bytes;
};

// The files of the starter site for these values; `today` is the posts'
// date ("YYYY-MM-DD"). The values are escaped in config.xml.
std::vector<starter_file> starter_files(const new_site_options& options, const std::string& today);

// Makes `dir` (and its missing parents) or takes it when it is an empty
// folder, and writes `files` into it, each created new, never through a
// link. A folder that is not empty is refused before anything is written;
// after a failed write what this call made is removed again.
void make_site(const std::string& dir, const std::vector<starter_file>& files);

// The text --help prints.
const char* new_site_usage();

// The whole run of mdindex-new, from the command line to the exit status.
int new_site_main(int argc, char** argv);
