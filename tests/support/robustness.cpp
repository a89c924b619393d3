/*
 * Runs the binary under an alarm, prepares hostile conditions for it, and inspects what it leaves
 * in a site root. A test usually passes a child setup to the bounded run, then gives the captured
 * output to the text helpers and the root to the disk checks. The child setup travels through one
 * file-level pointer, which the parent fills before the fork. The disk checks share a single walk
 * that picks out written XML files, and the comparison on one thread combines that walk, a bounded
 * run and two snapshots.
 */
#include "robustness.hpp"

#include <algorithm>
#include <cstdlib>
#include <grp.h>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace testkit {

namespace {

// The setup a bounded run chains to; read in the child, which has a copy.
void (*chained_setup)() = nullptr;

// The alarm is armed first so that the chained setup runs under the limit as well. A pending alarm
// survives exec, so it still counts down inside the binary; a run it kills is reported as 128 + 14
// = 142 on Linux.
void limit_time_then_chain()
{
    ::alarm(run_time_limit);
    if (chained_setup != nullptr)
        chained_setup();
}

bool is_regular_entry(const fs::directory_entry& entry)
{
    // symlink_status looks at the link itself, so a link to a regular file does not count.
    return fs::is_regular_file(entry.symlink_status());
}

} // namespace

run_result run_bounded(const fs::path& root, const std::vector<std::string>& args, void (*setup)())
{
    // run_mdindex takes a plain function pointer that cannot carry the caller's setup, hence the
    // detour through this variable. It is assigned on each run, null included, so a setup from an
    // earlier run cannot linger.
    chained_setup = setup;
    return run_mdindex(root, args, limit_time_then_chain);
}

void become_nobody()
{
    // The user id goes last: once it is given up, the process may no longer change its groups.
    // _exit skips the exit handlers and stdio buffers the child copied from the test process, and
    // 125 stays distinct from the 126 and 127 of run_program.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)
        ::_exit(125);
}

void give_to_nobody(const fs::path& root)
{
    // The ids are passed as numbers, "65534:65534", so no account name has to exist. The caller
    // needs the right to change owners, or this throws.
    const std::string quoted = shell_quote(root.string());
    const std::string id = std::to_string(nobody_id);
    if (std::system(("chown -R " + id + ":" + id + " " + quoted).c_str()) != 0 ||
        std::system(("chmod 755 " + quoted).c_str()) != 0)
        throw std::runtime_error("cannot hand " + root.string() + " to the unprivileged user");
}

::testing::AssertionResult output_ends_with_completion(const std::string& out,
                                                       const std::string& lines_before)
{
    // compare cuts its range to the length of `out`, so output shorter than the expected lines
    // counts as a difference. Past this check `out` holds at least that many bytes, which keeps
    // the substr below in range.
    if (out.compare(0, lines_before.size(), lines_before) != 0)
        return ::testing::AssertionFailure()
               << "standard output does not begin with the expected lines: "
               << first_difference(lines_before, out.substr(0, lines_before.size()));
    const std::string rest = out.substr(lines_before.size());
    if (!is_completion_line(rest))
        return ::testing::AssertionFailure()
               << "expected one completion line after the expected lines, got: " << rest;
    return ::testing::AssertionSuccess();
}

std::vector<std::string> sorted_lines(const std::string& text)
{
    std::vector<std::string> lines = lines_of(text);
    // Sorting is by byte value and duplicates stay, so a message printed twice is still noticed.
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> temporary_files_below(const fs::path& root)
{
    std::vector<std::string> found;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        // rfind with position 0 is a starts-with test. A name such as ".mdindex-x.tmp" matches;
        // the entry's type is not looked at, so a folder of that name is reported too.
        if (name.rfind(".mdindex-", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0)
            found.push_back(it->path().lexically_relative(root).generic_string());
    }
    return found;
}

std::vector<fs::path> written_xml_files(const fs::path& root)
{
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        // The whole path is compared, so just the config.xml directly in the root is left out; one
        // in a deeper folder is returned.
        if (is_regular_entry(*it) && it->path().extension() == ".xml" && it->path() != root / "config.xml")
            files.push_back(it->path());
    }
    return files;
}

bool xmllint_accepts_all(const std::vector<fs::path>& files, std::string* report)
{
    temp_dir work;
    // NUL-separated, since the names may hold line feeds and any other byte.
    std::string list;
    // The NUL is appended as a char. As the string literal "\0" it would end at once and add
    // nothing.
    for (const fs::path& file : files)
        list += file.string() + '\0';
    write_file(work / "files", list);
    const fs::path log = work / "xmllint.log";
    // With -r an empty list starts no xmllint and the result is true. xargs exits non-zero when a
    // batch fails, and all batches inherit the one redirection, so a single log holds their
    // messages.
    const std::string command = "xargs -0 -r -a " + shell_quote((work / "files").string()) +
                                " xmllint --noout >" + shell_quote(log.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    if (report != nullptr)
        *report = read_file(log);
    return status == 0;
}

void expect_sound_site(const fs::path& root)
{
    EXPECT_EQ(std::vector<std::string>{}, temporary_files_below(root))
        << "temporary files left behind in " << root;
    const std::vector<fs::path> files = written_xml_files(root);
    std::string report;
    EXPECT_TRUE(xmllint_accepts_all(files, &report)) << report.substr(0, 4000);

    const fs::path shared = shared_dir();
    for (const fs::path& file : files) {
        // The well-formedness check above already covered every file; the schema applies to site
        // maps alone, in whatever folder they lie.
        if (file.filename() != "sitemap.xml")
            continue;
        if (shared.empty()) {
            std::cout << "note: no shared folder with schemas/sitemap.xsd beside the source tree; "
                         "the site map of "
                      << root << " is checked for well-formedness only\n";
            continue;
        }
        EXPECT_TRUE(xmllint_accepts(file, shared / "schemas/sitemap.xsd", &report)) << file << "\n"
                                                                                    << report.substr(0, 4000);
    }
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    // The search resumes behind the match, so "aa" stands twice in "aaaa". `what` must not be
    // empty, or the position would never advance.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

std::string count_of(const std::string& list)
{
    const auto begin = list.find("<num>");
    const auto end = list.find("</num>");
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return "<no count>";
    // 5 is the length of "<num>": for "<num>12</num>" at position 0, end is 7 and substr(5, 2)
    // gives "12".
    return list.substr(begin + 5, end - begin - 5);
}

std::vector<std::string> listed_paths(const std::string& list)
{
    std::vector<std::string> paths;
    const std::string open = "\t\t<item ";
    for (std::size_t at = list.find(open); at != std::string::npos; at = list.find(open, at)) {
        // Skips the item's attributes up to the closing quote and bracket. `at` then stands on the
        // path, beyond the opening just found, so the next search moves on. Paths come back as
        // written in the file, with escapes left in place.
        at = list.find("\">", at) + 2;
        paths.push_back(list.substr(at, list.find("</item>", at) - at));
    }
    return paths;
}

std::vector<std::string> search_hits(const std::string& search_xml)
{
    std::vector<std::string> hits;
    const std::string open = "\t\t<item>";
    for (std::size_t at = search_xml.find(open); at != std::string::npos; at = search_xml.find(open, at)) {
        at += open.size();
        hits.push_back(search_xml.substr(at, search_xml.find("</item>", at) - at));
    }
    std::sort(hits.begin(), hits.end());
    return hits;
}

std::vector<std::string> take_lines_with(std::string& text, const std::string& what)
{
    std::vector<std::string> taken;
    std::string rest;
    // lines_of drops the line feeds and each kept line gets one back, so a last line without a
    // feed gains one. Since `text` is rewritten, a second call sees just the lines left over.
    for (const std::string& line : lines_of(text)) {
        if (line.find(what) != std::string::npos)
            taken.push_back(line);
        else
            rest += line + "\n";
    }
    text = rest;
    return taken;
}

void on_one_thread()
{
    ::setenv("MDINDEX_THREADS", "1", 1);
}

void on_eight_threads()
{
    ::setenv("MDINDEX_THREADS", "8", 1);
}

void expect_same_files_on_one_thread(const fs::path& root)
{
    temp_dir work;
    const fs::path copy = work / "site";
    // -a keeps modification times, modes and links, so the copy gives the update the same input as
    // the original. The target does not exist yet, so cp creates it as the copy itself.
    ASSERT_EQ(0, std::system(("cp -a " + shell_quote(root.string()) + " " + shell_quote(copy.string())).c_str()));
    for (const fs::path& file : written_xml_files(copy))
        fs::remove(file);
    const run_result single = run_bounded(copy, {"update"}, on_one_thread);
    ASSERT_NE(2, single.status) << single.err;
    tree_snapshot expected = snapshot(root);
    tree_snapshot actual = snapshot(copy);
    // The copy's search.xml was removed with the index files above, so it is dropped from both
    // sides before the sizes are compared.
    expected.erase("search.xml");
    actual.erase("search.xml");
    // Equal sizes, plus each expected path being found below, prove that the copy holds no extra
    // file either.
    ASSERT_EQ(expected.size(), actual.size());
    for (const auto& [path, bytes] : expected) {
        const auto found = actual.find(path);
        ASSERT_TRUE(found != actual.end()) << path << " missing after the run on one thread";
        EXPECT_EQ("", first_difference(bytes, found->second)) << path;
    }
}

void make_fifo(const fs::path& path)
{
    if (::mkfifo(path.c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo failed for " + path.string());
}

} // namespace testkit
