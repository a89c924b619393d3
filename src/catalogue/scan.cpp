// The post tree scan. One walk of the post folder records every post and
// class and, from the stack of folders above each post, its class lists: the
// same lists a separate walk per class would give, with the tree read once.
//
// The walk reads each folder with readdir and takes an entry's kind from the
// listing where the file system gives it, so a folder costs no stat and a
// post one fstatat (for its modification time), relative to its folder.
#include "catalogue/scan.hpp"

#include "catalogue/header.hpp"

#include "io/report.hpp"

#include <cstring>
#include <array>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t no_class = std::numeric_limits<std::size_t>::max();

// Per folder on the way to the current entry: its main class (depth 0) or sub class position.
using walk_positions = std::vector<std::size_t>;

// The catalogue's containers while the walk fills them.
struct scan_output {
    string_list& main_classes;
    string_lists& sub_classes;
    string_list& md_files;
    string_list& md_titles;
    string_list& md_updates;
    // The class lists, as post paths or as walk positions: one pair is null.
    string_lists* class_md_files;
    string_list_tables* sub_class_md_files;
    position_lists* class_posts;
    position_list_tables* sub_class_posts;
    string_list* md_dates; // null when the headers are read later
    string_lists* md_tags;
};

void add_main_class_lists(scan_output& out)
{
    if (out.class_md_files != nullptr) {
        out.class_md_files->emplace_back();
        out.sub_class_md_files->emplace_back();
    } else {
        out.class_posts->emplace_back();
        out.sub_class_posts->emplace_back();
    }
}

void add_sub_class_list(scan_output& out, std::size_t main)
{
    if (out.class_md_files != nullptr)
        (*out.sub_class_md_files)[main].emplace_back();
    else
        (*out.sub_class_posts)[main].emplace_back();
}

template <typename Lists, typename Tables, typename Entry>
void list_in_classes(Lists& class_lists, Tables& sub_class_lists, const walk_positions& folders,
                     const Entry& entry)
{
    const std::size_t main = folders[0];
    class_lists[main].push_back(entry);
    for (std::size_t depth = 1; depth < folders.size(); ++depth)
        sub_class_lists[main][folders[depth]].push_back(entry);
}

struct cached_time_text {
    std::time_t time = 0;
    std::string text;
    bool valid = false;
};

// Where the walk stands: the path text of the current folder, and for each
// folder on the way to it its class position (depth 0: the main class,
// deeper: the sub class) and its sub class name.
struct walk_state {
    std::string path;
    bool path_has_backslash = false;
    walk_positions class_positions;
    string_list sub_class_names;
    // Checkouts give many files one of a few seconds, not always in a row:
    // the texts of the last seconds seen, by second modulo their number.
    std::array<cached_time_text, 64> time_texts;
    // Reported once the walk is complete: a walk that stops on an error prints nothing.
    std::size_t unopened_posts = 0;
    header_buffer header; // one post's header while it is read
};

[[noreturn]] void throw_walk_error(const std::string& path, int error)
{
    throw error_stop(path, std::strerror(error));
}

void record_folder(std::string_view name, walk_state& walk, scan_output& out)
{
    const std::size_t depth = walk.class_positions.size();
    std::size_t position = no_class;
    std::string sub_name;
    if (depth == 0) {
        if (name != "_tag") {
            position = out.main_classes.size();
            out.main_classes.emplace_back(name);
            out.sub_classes.emplace_back();
            add_main_class_lists(out);
        }
    } else if (const std::size_t main = walk.class_positions[0]; main != no_class) {
        sub_name = depth == 1 ? std::string(name)
                              : walk.sub_class_names[depth - 1] + "/" + std::string(name);
        position = out.sub_classes[main].size();
        out.sub_classes[main].push_back(sub_name);
        add_sub_class_list(out, main);
    }
    walk.class_positions.push_back(position);
    walk.sub_class_names.push_back(std::move(sub_name));
}

// The header as a later read by post path would find it: a path with a
// backslash has a post path that names another file, so it is read by that path.
void read_header_of(int post_fd, bool path_has_backslash, const std::string& post_path,
                    walk_state& walk, scan_output& out)
{
    std::string date;
    header_buffer& header = walk.header;
    header.tags.clear();
    int fd = post_fd;
    if (path_has_backslash)
        fd = ::open(post_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        read_header_into(fd, date, header);
    else
        ++walk.unopened_posts;
    if (fd >= 0 && fd != post_fd)
        ::close(fd);
    out.md_dates->push_back(std::move(date));
    // Exactly as long as it needs to be: a million posts' spare capacity adds up.
    out.md_tags->emplace_back(header.tags.begin(), header.tags.end());
}

const std::string& time_text(std::time_t time, walk_state& walk)
{
    cached_time_text& cached =
        walk.time_texts[static_cast<std::size_t>(time) % walk.time_texts.size()];
    if (!cached.valid || cached.time != time) {
        cached.text = time2str(time);
        cached.time = time;
        cached.valid = true;
    }
    return cached.text;
}

void record_post(std::string_view name, std::time_t modified, int post_fd, walk_state& walk,
                 scan_output& out)
{
    out.md_updates.push_back(time_text(modified, walk));

    // Nearly no name holds a backslash: one look at the name tells for the
    // post path and the title both.
    const bool name_has_backslash = name.find('\\') != std::string_view::npos;
    const bool path_has_backslash = name_has_backslash || walk.path_has_backslash;
    std::string post_path;
    post_path.reserve(walk.path.size() + name.size());
    post_path += walk.path;
    post_path += name;
    if (path_has_backslash)
        slash_transform(post_path);
    if (!walk.class_positions.empty() && walk.class_positions[0] != no_class) {
        if (out.class_md_files != nullptr)
            list_in_classes(*out.class_md_files, *out.sub_class_md_files, walk.class_positions,
                            post_path);
        else
            list_in_classes(*out.class_posts, *out.sub_class_posts, walk.class_positions,
                            out.md_files.size());
    }
    if (out.md_dates != nullptr)
        read_header_of(post_fd, path_has_backslash, post_path, walk, out);
    out.md_files.push_back(std::move(post_path));

    std::string title(name.substr(0, name.size() - 3));
    if (name_has_backslash)
        slash_transform(title);
    out.md_titles.push_back(std::move(title));
}

// Records the post `name`, a regular file by its listing or by `known`. When
// headers are read, the file is opened once for both its time and its header.
void take_post(int folder_fd, std::string_view name, const struct stat* known, walk_state& walk,
               scan_output& out)
{
    if (out.md_dates == nullptr) {
        record_post(name, known->st_mtime, -1, walk, out);
        return;
    }
    // O_NONBLOCK: a FIFO put in a post's place must not hang the run.
    const int fd = ::openat(folder_fd, name.data(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    const int stat_result = fd >= 0 ? ::fstat(fd, &info) : ::fstatat(folder_fd, name.data(), &info, 0);
    if (stat_result != 0) {
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (error == ENOENT)
            return; // gone since the listing
        throw_walk_error(walk.path + std::string(name), error);
    }
    if (S_ISREG(info.st_mode))
        record_post(name, info.st_mtime, fd, walk, out);
    if (fd >= 0)
        ::close(fd);
}

void walk_folder(int folder_fd, walk_state& walk, scan_output& out);

// Enters the folder `name` inside the current one: it is recorded first,
// then everything inside it, before the walk goes on with its next sibling.
void enter_folder(int parent_fd, std::string_view name, walk_state& walk, scan_output& out)
{
    const int fd = ::openat(parent_fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw_walk_error(walk.path + std::string(name), errno);
    record_folder(name, walk, out);
    const std::size_t path_length = walk.path.size();
    const bool had_backslash = walk.path_has_backslash;
    walk.path += name;
    walk.path += '/';
    walk.path_has_backslash = had_backslash || name.find('\\') != std::string_view::npos;
    walk_folder(fd, walk, out);
    walk.path.resize(path_length);
    walk.path_has_backslash = had_backslash;
    walk.class_positions.pop_back();
    walk.sub_class_names.pop_back();
}

void walk_folder(int folder_fd, walk_state& walk, scan_output& out)
{
    DIR* listing = ::fdopendir(folder_fd);
    if (listing == nullptr) {
        const int error = errno;
        ::close(folder_fd);
        throw_walk_error(walk.path, error);
    }
    try {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0)
                    throw_walk_error(walk.path, errno);
                break;
            }
            // Names are passed on as views of the listing's NUL-terminated entry.
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (entry->d_type == DT_DIR) {
                enter_folder(::dirfd(listing), name, walk, out);
                continue;
            }
            const bool may_be_post = entry->d_type == DT_REG || entry->d_type == DT_LNK ||
                                     entry->d_type == DT_UNKNOWN;
            if (!may_be_post)
                continue;
            const bool is_link = entry->d_type == DT_LNK;
            // A link to a folder is never entered, so only a possible post needs a look.
            if (entry->d_type != DT_UNKNOWN && !has_post_extension(name))
                continue;
            if (entry->d_type == DT_REG && out.md_dates != nullptr) {
                take_post(::dirfd(listing), name, nullptr, walk, out);
                continue;
            }
            struct stat info;
            if (::fstatat(::dirfd(listing), name.data(), &info, 0) != 0) {
                // A link that leads nowhere, or in a loop, is passed over.
                if (is_link || errno == ENOENT)
                    continue;
                throw_walk_error(walk.path + std::string(name), errno);
            }
            if (S_ISDIR(info.st_mode)) {
                // Reached only when the listing gave no kind; links to folders name no class.
                struct stat own;
                if (!is_link && ::fstatat(::dirfd(listing), name.data(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(own.st_mode))
                    enter_folder(::dirfd(listing), name, walk, out);
                continue;
            }
            if (S_ISREG(info.st_mode) && has_post_extension(name))
                take_post(::dirfd(listing), name, &info, walk, out);
        }
    } catch (...) {
        ::closedir(listing);
        throw;
    }
    ::closedir(listing);
}

} // namespace

bool has_post_extension(std::string_view name)
{
    // The last "." of a name ending in ".md" is the one before "md".
    return name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

namespace {

void walk_post_folder(const std::string& postdir, scan_output& out)
{
    walk_state walk;
    walk.path = postdir;
    if (!walk.path.empty() && walk.path.back() != '/')
        walk.path += '/';
    walk.path_has_backslash = walk.path.find('\\') != std::string::npos;
    const int fd = ::open(postdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_walk_error(postdir, errno);
    walk_folder(fd, walk, out);
    for (std::size_t i = 0; i < walk.unopened_posts; ++i)
        report_open_failure();
}

} // namespace

void initial_load(const std::string& postdir, string_list& main_classes, string_lists& sub_classes,
                  string_list& md_files, string_list& md_titles, string_list& md_updates,
                  string_lists& class_md_files, string_list_tables& sub_class_md_files)
{
    scan_output out{main_classes, sub_classes, md_files, md_titles, md_updates, &class_md_files,
                    &sub_class_md_files, nullptr, nullptr, nullptr, nullptr};
    walk_post_folder(postdir, out);
}

void initial_load_with_headers(const std::string& postdir, string_list& main_classes,
                               string_lists& sub_classes, string_list& md_files,
                               string_list& md_titles, string_list& md_updates,
                               position_lists& class_posts, position_list_tables& sub_class_posts,
                               string_list& md_dates, string_lists& md_tags)
{
    scan_output out{main_classes, sub_classes, md_files, md_titles, md_updates, nullptr, nullptr,
                    &class_posts, &sub_class_posts, &md_dates, &md_tags};
    walk_post_folder(postdir, out);
}
