// Test support: temporary site roots, running the real binary, whole-file comparison.
#pragma once

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace testkit {

namespace fs = boost::filesystem;

// A fresh folder below the system's temporary folder, removed at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& relative) const { return path_ / relative; }

private:
    fs::path path_;
};

// A temporary site root with a config.xml naming `url`.
class temp_site : public temp_dir {
public:
    explicit temp_site(const std::string& url = "https://site.example/");
    // Writes a post (creating its folders) with the given bytes.
    void post(const std::string& relative, const std::string& bytes) const;
};

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs build/mdindex with `args` in `root`. `setup`, when given, runs in the
// child right before exec (for limits, signals, or dropping privileges).
run_result run_mdindex(const fs::path& root, const std::vector<std::string>& args,
                       void (*setup)() = nullptr);

// The same for any program of the build (`binary`, a path), which has to end
// by itself: a server is started with server_process instead.
run_result run_program(const std::string& binary, const fs::path& root, const std::vector<std::string>& args,
                       void (*setup)() = nullptr);

std::string read_file(const fs::path& path);

// Every regular file below `root` (links not followed) by its relative path, with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& root);

// True when `out` is exactly one completion line of an update run.
bool is_completion_line(const std::string& out);
void write_file(const fs::path& path, const std::string& bytes);
std::string shell_quote(const std::string& text);

// Empty when equal; otherwise the first differing line of each, in full,
// with tabs, carriage returns and other invisible bytes spelled out.
std::string first_difference(const std::string& expected, const std::string& actual);

// The lines of `text` split at line feeds (a final line without one included).
std::vector<std::string> lines_of(const std::string& text);

// The folder shared by every session (spec-independent schemas), or empty when absent.
fs::path shared_dir();

// True when xmllint accepts the file; `schema` validates against an XSD too.
bool xmllint_accepts(const fs::path& file, const fs::path& schema = {}, std::string* report = nullptr);

} // namespace testkit

// Compares whole texts and prints the first differing line when they differ.
#define EXPECT_SAME_TEXT(expected, actual) \
    EXPECT_EQ("", ::testkit::first_difference((expected), (actual)))
