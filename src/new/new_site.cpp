// The starter site: its files as text, and their writing into a new or empty
// folder through descriptors opened beneath it, so no link is followed and
// no file that was there is touched.
#include "new/new_site.hpp"

#include "io/file.hpp"
#include "io/option_word.hpp"
#include "io/report.hpp"
#include "writers/xml_text.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Used for a stop on a bad command line, a refused folder, a failed write or exhausted memory
// alike; a warning leaves the status at 0.
constexpr int exit_error = 2;

// The parser's last assignment sends whatever is neither --title nor --url to the language, so a
// name added here needs its own branch there too.
bool takes_value(const std::string& name)
{
    return name == "--title" || name == "--url" || name == "--lang";
}

std::string escaped(const std::string& value)
{
    std::string out;
    xml_escape(value, out);
    return out;
}

std::string config_xml(const new_site_options& options)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<config>\n"
           "    <url>" + escaped(options.url) + "</url>\n"
           "    <title>" + escaped(options.title) + "</title>\n"
           "    <lang>" + escaped(options.lang) + "</lang>\n"
           "</config>\n";
}

std::string about_md(const new_site_options& options)
{
    // The title goes in as typed, since this is Markdown and not XML; the XML escaping is for
    // config.xml alone.
    return "# About\n"
           "\n"
           "This is " + options.title + ", a site of Markdown posts indexed by mdindex.\n"
           "\n"
           "This page is `about.md` in the site root: write here who you are and what the site is about.\n"
           "The site's address, title and language are in `config.xml` beside it.\n";
}

std::string welcome_md(const std::string& today)
{
    // The post opens with the same three header lines that the other post explains: title, date,
    // tags. Its text names the class `notes`, so it has to agree with the path given in
    // starter_files.
    return "# Welcome\n"
           "> " + today + "\n"
           "> start, notes\n"
           "\n"
           "This is the first post of the site. Every post is a Markdown file below `_post/`. A\n"
           "folder directly inside `_post/` is a class (this post is in `notes`), and a folder\n"
           "inside a class is a sub class of it.\n"
           "\n"
           "The page lists the posts by class, by tag and by date, all read from the index files\n"
           "that `mdindex update` writes.\n";
}

std::string writing_md(const std::string& today)
{
    // The date appears twice, once in this post's own header and once in the indented sample,
    // which Markdown shows as a code block.
    return "# Writing a post\n"
           "> " + today + "\n"
           "> writing, notes\n"
           "\n"
           "1. Make a file whose name ends in `.md` in a class folder, say\n"
           "   `_post/notes/My first post.md`: the name without `.md` is the title shown.\n"
           "2. Begin it with the three header lines, a title line, a date line and a tags line:\n"
           "\n"
           "       # My first post\n"
           "       > " + today + "\n"
           "       > a tag, another\n"
           "\n"
           "3. Write the post below them in Markdown.\n"
           "\n"
           "While `mdindex-serve` runs, the site is indexed again when a post is saved and the open\n"
           "page redraws. Before publishing the site's files, run `mdindex update` in the site root.\n";
}

std::string local_date_today()
{
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    // A date such as 2025-01-31 takes 10 characters and the closing zero, so 16 bytes leave room
    // to spare.
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string without_trailing_slashes(std::string dir)
{
    // A lone "/" stays, as stripping it would leave an empty path; "blog//" becomes "blog".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

// The folder's own name, for the default title: "." and "blog/" name the
// folder they stand for.
std::string folder_name(const std::string& dir)
{
    // With an error code passed in, a failed lookup of the current folder gives an empty path
    // instead of throwing, and the name then falls back to "My site".
    std::error_code ignored;
    // For "." in /home/ann/blog, absolute gives "/home/ann/blog/." and normalising gives
    // "/home/ann/blog/"; without its last slash the part after the final "/" is "blog".
    const std::filesystem::path absolute = std::filesystem::absolute(dir, ignored).lexically_normal();
    std::string name = without_trailing_slashes(absolute.string());
    const std::size_t slash = name.rfind('/');
    name = slash == std::string::npos ? name : name.substr(slash + 1);
    // The root folder "/" ends here: nothing follows its slash, so it has no name of its own.
    return name.empty() ? "My site" : name;
}

bool is_empty_folder(int fd)
{
    // closedir closes the descriptor its listing was opened on, so the listing gets a duplicate
    // and the caller's stays open for the writes that follow.
    const int listing_fd = ::dup(fd);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (listing == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure it is still
        // ours to close.
        if (listing_fd >= 0)
            ::close(listing_fd);
        // A folder that cannot be listed counts as not empty, so the site is refused and not
        // written over unseen files.
        return false;
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(listing)) {
        // Every listing may hold these two entries, so they don't count as content.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(listing);
    return empty;
}

// Each missing folder of `path`, from the top down: the folders made, in that order.
std::vector<std::string> make_folders(const std::string& path)
{
    std::vector<std::string> made;
    // The search starts at 1 to pass over the slash of an absolute path. For "a/b/c" the folders
    // tried are "a", "a/b" and "a/b/c"; at the last one `end` is npos and substr takes the whole
    // path.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        // A parent that exists already is passed over and not recorded, so a later clean-up leaves
        // it alone. The last folder must be new: the caller has just found it missing, so EEXIST
        // there means something else made it meanwhile.
        if (::mkdir(folder.c_str(), 0777) == 0)
            made.push_back(folder);
        else if (errno != EEXIST || end == std::string::npos)
            throw error_stop(folder, std::strerror(errno));
        if (end == std::string::npos)
            return made;
    }
}

// What one make_site call has made beneath the site folder, removed again
// when a later step fails.
class made_entries {
public:
    // The descriptor is borrowed, not owned: it must stay open for as long as remove_all may be
    // called.
    explicit made_entries(int root) : root_(root) {}
    void add(std::string path, bool folder) { entries_.push_back({std::move(path), folder}); }
    void remove_all() const
    {
        // Newest first, so a file goes before the folder holding it, which could not be removed
        // while it had content. Failures are ignored, as the error that led here is the one to
        // tell.
        for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
            ::unlinkat(root_, it->path.c_str(), it->folder ? AT_REMOVEDIR : 0);
    }

private:
    struct entry {
        std::string path;
        bool folder;
    };
    // Entry paths are relative to this descriptor, so removal acts on the folder that was opened,
    // even if its path has since come to name another.
    int root_;
    std::vector<entry> entries_;
};

// The folders above `relative` beneath `root`, made where missing.
void make_parent_folders(int root, const std::string& relative, made_entries& made)
{
    // For "_post/notes/Welcome.md" this makes "_post" and then "_post/notes"; "config.xml" has no
    // slash and needs none. The second post finds both there and passes on EEXIST.
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string folder = relative.substr(0, slash);
        if (::mkdirat(root, folder.c_str(), 0777) == 0)
            made.add(folder, true);
        else if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), folder);
    }
}

void write_new_file(int root, const starter_file& file, made_entries& made)
{
    make_parent_folders(root, file.path, made);
    // O_EXCL makes the open fail if the name exists in any form, so a file that appeared after the
    // empty check is not overwritten.
    unique_fd fd(::openat(root, file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), file.path);
    // Recorded before the bytes are written, so that a half-written file is removed too.
    made.add(file.path, false);
    // Closing is checked as well, since some file systems report a failed write only then.
    if (write_fully(fd.get(), file.bytes.data(), file.bytes.size()) != 0 || fd.close() != 0)
        throw std::system_error(errno, std::generic_category(), file.path);
}

// DIR as a word of a command line the user can copy: as it is when nothing
// in it means something to the shell, else in single quotes; a name that
// cannot be shown as it is gets the quoting of messages instead.
std::string command_word(const std::string& dir)
{
    // Quoting could not help here: the printed word would differ from the real name anyway.
    if (shown_name(dir) != dir)
        return shown_name(dir);
    bool plain = !dir.empty();
    for (const char c : dir) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to non-ASCII letters in UTF-8 and pass as they are. The
        // unsigned value matters, as isalnum is undefined for negative ones. A space, "~", "$" or
        // "*" is not listed and brings the quotes.
        if (!(byte >= 0x80 || std::isalnum(byte) || std::strchr("_./+-,:@%=", c) != nullptr))
            plain = false;
    }
    if (plain)
        return dir;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so each one closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : dir)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void print_what_was_made(const std::string& dir, const std::vector<starter_file>& files)
{
    std::string text = "made a new site in " + shown_name(dir) + ":\n";
    for (const starter_file& file : files)
        text += "  " + file.path + "\n";
    // Messages show the name through shown_name, while the two commands need a form the shell
    // reads back as the same folder.
    const std::string word = command_word(dir);
    text += "next, preview it (it is indexed at start and again on every change):\n"
            "  mdindex-serve --root " + word + "\n"
            "and publish it as a static site in " + shown_name(dir + "/public") + ":\n"
            "  mdindex-publish --root " + word + "\n";
    std::cout << text << std::flush;
}

} // namespace

new_site_options parse_new_site_options(const std::vector<std::string>& words)
{
    new_site_options options;
    bool have_dir = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--help" || word == "-h") {
            // The loop goes on, so a wrong option after --help is still reported.
            options.help = true;
        } else if (word == "--version") {
            options.version = true;
        } else if (word.rfind("--", 0) == 0 && word.size() > 2) {
            const option_word option = split_option_word(word);
            const std::string& name = option.name;
            // Checked before the value is looked for, so an unknown name is called unknown and not
            // short of a value.
            if (!takes_value(name))
                throw error_stop(word, "unknown option (see --help)");
            // The value may be the next word, so the position in the list is passed along with the
            // option.
            const std::optional<std::string> value = option_value(option, words, i);
            if (!value)
                throw error_stop(name, "needs a value");
            (name == "--title" ? options.title : name == "--url" ? options.url : options.lang) = *value;
        } else if (have_dir) {
            throw error_stop(word, "one folder only (see --help)");
        } else {
            options.dir = word;
            have_dir = true;
        }
    }
    // Neither needs a folder, so the checks below are skipped and `--help` works alone.
    if (options.help || options.version)
        return options;
    if (options.dir.empty())
        throw error_stop("mdindex-new", "needs the folder to make the site in (see --help)");
    // mdindex stops on a blank site address, so the new site would not index.
    if (options.url.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
        throw error_stop("--url", "the site address is empty");
    // An explicit empty title gets the folder's name too.
    if (options.title.empty())
        options.title = folder_name(options.dir);
    return options;
}

std::vector<starter_file> starter_files(const new_site_options& options, const std::string& today)
{
    // Paths are relative and use "/", as make_parent_folders splits them there; files are created
    // in this order.
    return {
        {"config.xml", config_xml(options)},
        {"about.md", about_md(options)},
        {"_post/notes/Welcome.md", welcome_md(today)},
        {"_post/notes/Writing a post.md", writing_md(today)},
    };
}

void make_site(const std::string& given_dir, const std::vector<starter_file>& files)
{
    // A trailing slash would make lstat follow a link, so "link/" would pass as a folder and
    // escape the check below.
    const std::string dir = without_trailing_slashes(given_dir);
    std::vector<std::string> made_folders;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode))
            throw error_stop(dir, "a symbolic link; give the folder itself");
        if (!S_ISDIR(info.st_mode))
            throw error_stop(dir, "not a folder");
    } else if (errno == ENOENT) {
        made_folders = make_folders(dir);
    } else {
        throw error_stop(dir, std::strerror(errno));
    }
    // Deepest first, and rmdir takes only empty folders, so one that has gained other content
    // stays.
    const auto remove_made_folders = [&made_folders] {
        for (auto it = made_folders.rbegin(); it != made_folders.rend(); ++it)
            ::rmdir(it->c_str());
    };
    // O_NOFOLLOW repeats the link check at the moment of opening, in case the path changed after
    // lstat. From here on the site is written through this descriptor, not the path.
    const unique_fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        // Saved first, because the rmdir calls may change errno.
        const int error = errno;
        remove_made_folders();
        throw error_stop(dir, std::strerror(error));
    }
    if (!is_empty_folder(root.get()))
        throw error_stop(dir, "not empty: mdindex-new makes a site only in a new or empty folder");
    made_entries made(root.get());
    try {
        for (const starter_file& file : files)
            write_new_file(root.get(), file, made);
    } catch (const std::system_error& error) {
        // The contents go before the folders around them, else rmdir would find the site folder
        // still filled.
        made.remove_all();
        remove_made_folders();
        throw error_stop(dir + "/" + error.what(), std::strerror(error.code().value()));
    }
}

const char* new_site_usage()
{
    // The defaults named here repeat those set in new_site_options and folder_name; change them
    // together.
    return "Usage: mdindex-new DIR [--title T] [--url U] [--lang L]\n"
           "Makes a starter site in DIR, a new or empty folder: config.xml, about.md and\n"
           "two posts in the class notes, ready for `mdindex update` and `mdindex-serve`.\n"
           "\n"
           "  --title T  the site's title (default: the folder's name)\n"
           "  --url U    the site's address, ending in / (default: http://127.0.0.1:8080/)\n"
           "  --lang L   the language of the site's pages (default: en)\n"
           "  --help     this text\n"
           "  --version  the version\n";
}

int new_site_main(int argc, char** argv)
{
    // Set before parsing, so that the name is in place for a report about the command line.
    set_program_name("mdindex-new");
    try {
        const new_site_options options = parse_new_site_options(std::vector<std::string>(argv + 1, argv + argc));
        // With both --help and --version given, the help text wins.
        if (options.help) {
            std::cout << new_site_usage();
            return 0;
        }
        if (options.version) {
            std::cout << "mdindex-new " << MDINDEX_VERSION << "\n";
            return 0;
        }
        const std::vector<starter_file> files = starter_files(options, local_date_today());
        // A failure throws past the next line, so the summary is printed only for a finished site.
        make_site(options.dir, files);
        print_what_was_made(options.dir, files);
        // back() needs a non-empty string, which the parser ensures by refusing a blank address.
        // The site is already made, so this only warns.
        if (options.url.back() != '/')
            report_warning("--url", "the site address does not end in \"/\"; the site map appends its queries to it as it is");
        return 0;
    } catch (const error_stop& error) {
        report(error.path(), error.reason());
        return exit_error;
    } catch (const std::bad_alloc&) {
        report("mdindex-new", "out of memory");
        return exit_error;
    }
}
