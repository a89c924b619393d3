// One line per entry: a letter for the kind, the numbers, then the path
// with "\" and line feeds escaped, so any name fits on its line.
#include "publish/manifest.hpp"

#include "io/beneath.hpp"
#include "io/file.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

// Writes and reads the record a publish leaves in OUT about its files and folders. manifest_writer
// appends rows to one string in the order of its calls and sorts nothing, so callers must add
// paths in rising order; parse refuses a manifest whose rows are out of order, since the lookups
// are binary searches. read_manifest loads the whole text, and the rows' paths are views into it
// or into the manifest's store of unescaped paths, so they live as long as the manifest does.
// Where loading or parsing fails, the caller gets an empty manifest.
constexpr std::string_view first_line = "mdindex-publish manifest 1\n";
// The last line: a manifest cut short is no manifest.
constexpr std::string_view last_line = "end\n";
// A manifest larger than this is not one this code wrote for any site it can publish.
constexpr std::size_t largest_manifest = std::size_t{1} << 32;

// 24 bytes hold any 64-bit value (at most 20 characters), so the conversion cannot run out of
// room. The space written after a number is the one line_reader expects before the next field, as
// in "x 8 51 a.md".
void append_number(std::string& out, std::int64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
    out += ' ';
}

// The order of the seven numbers must match line_reader::status. Unsigned values pass through a
// signed number and are cast back on reading.
void append_status(std::string& out, const file_status& status)
{
    append_number(out, static_cast<std::int64_t>(status.size));
    append_number(out, static_cast<std::int64_t>(status.inode));
    append_number(out, static_cast<std::int64_t>(status.device));
    append_number(out, status.modified_s);
    append_number(out, status.modified_ns);
    append_number(out, status.changed_s);
    append_number(out, status.changed_ns);
}

// A path holding a line feed would otherwise break its row in two. The backslash is doubled so
// that a name with a real backslash and "n" reads back as itself.
void append_path(std::string& out, std::string_view path)
{
    for (const char c : path) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '\n';
}

// Reads the manifest's lines one after the other; any line it cannot read
// makes the whole manifest unknown.
class line_reader {
public:
    explicit line_reader(std::string_view text) : text_(text) {}

    bool at_end() const { return text_.empty(); }

    // Leaves the text where it is on a mismatch, so parse_rows can test for the last line and then
    // read the same bytes as a row.
    bool take(std::string_view expected)
    {
        if (text_.substr(0, expected.size()) != expected)
            return false;
        text_.remove_prefix(expected.size());
        return true;
    }

    // Must not be called at the end of the text; parse_rows tests at_end first.
    char kind()
    {
        const char c = text_.front();
        text_.remove_prefix(1);
        return c;
    }

    bool number(std::int64_t& value)
    {
        if (!take(" "))
            return false;
        // from_chars does not skip white space, which is why the space is taken above. A value too
        // large for 64 bits is an error and fails the row.
        const auto [end, error] = std::from_chars(text_.data(), text_.data() + text_.size(), value);
        if (error != std::errc())
            return false;
        text_.remove_prefix(static_cast<std::size_t>(end - text_.data()));
        return true;
    }

    bool status(file_status& status)
    {
        std::int64_t size = 0, inode = 0, device = 0;
        if (!number(size) || !number(inode) || !number(device) || !number(status.modified_s) ||
            !number(status.modified_ns) || !number(status.changed_s) || !number(status.changed_ns))
            return false;
        status.size = static_cast<std::uint64_t>(size);
        status.inode = static_cast<std::uint64_t>(inode);
        status.device = static_cast<std::uint64_t>(device);
        return true;
    }

    // The path up to the line's end; one with escapes is kept in `unescaped`.
    bool path(std::string_view& taken, std::deque<std::string>& unescaped)
    {
        if (!take(" "))
            return false;
        const std::size_t end = text_.find('\n');
        if (end == std::string_view::npos)
            return false;
        const std::string_view escaped = text_.substr(0, end);
        text_.remove_prefix(end + 1);
        // The usual case: the path stays a view into the manifest's text, without a copy.
        if (escaped.find('\\') == std::string_view::npos) {
            taken = escaped;
            return true;
        }
        // A deque does not move its strings as it grows at the end, so views of earlier paths stay
        // valid.
        std::string& path = unescaped.emplace_back();
        path.reserve(escaped.size());
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] != '\\') {
                path += escaped[i];
                continue;
            }
            // A backslash with nothing after it is not something append_path writes.
            if (++i == escaped.size())
                return false;
            path += escaped[i] == 'n' ? '\n' : escaped[i];
        }
        taken = path;
        return true;
    }

private:
    std::string_view text_;
};

// Each listed file's row goes to the source folder its path lies in
// directly; rows of one folder mostly come together.
void give_sources_their_files(publish_manifest& manifest)
{
    if (manifest.sources.empty())
        return;
    std::string_view last_prefix;
    manifest_source_folder* last = nullptr;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const manifest_file& file = manifest.files[i];
        if (!file.listed)
            continue;
        const std::size_t slash = file.path.rfind('/');
        // "blog/img/a.png" gives "blog/img/", and "a.md" gives the empty prefix.
        const std::string_view prefix = file.path.substr(0, slash == std::string_view::npos ? 0 : slash + 1);
        // The search is repeated only when the prefix changes or the last one was not found.
        if (last == nullptr || prefix != last_prefix) {
            last_prefix = prefix;
            const auto at = std::lower_bound(
                manifest.sources.begin(), manifest.sources.end(), prefix,
                [](const manifest_source_folder& f, std::string_view p) { return f.prefix < p; });
            last = at != manifest.sources.end() && at->prefix == prefix ? &*at : nullptr;
        }
        // The row's index is stored, not its address. 32 bits are enough, as a manifest of at most
        // 2^32 bytes holds fewer rows than that.
        if (last != nullptr)
            last->files.push_back(static_cast<std::uint32_t>(i));
    }
}

// What one run of whole lines of the manifest holds, in their order.
struct parsed_rows {
    std::vector<manifest_file> files;
    std::vector<manifest_folder> folders;
    std::vector<manifest_source_folder> sources;
    // Entries before the run's first source folder: they are the last one's before the run.
    std::vector<manifest_source_entry> leading_others;
    // These tell a row that was read from one that was absent, so joining the runs does not
    // overwrite a value with a later run's zeros.
    bool has_sources_from = false, has_search_index = false, ended = false;
    std::int64_t sources_from_s = 0, sources_from_ns = 0;
    file_status search_index;
};

// Paths with escapes are few: the runs read on other threads keep theirs in one place, in turn.
struct unescaped_paths {
    // Refers to the manifest's own store, which outlives the reading threads.
    std::deque<std::string>& kept;
    std::mutex guard;
};

// Returns true with ended unset when the text simply runs out after a whole row; parse decides
// whether that is right for this run.
bool parse_rows(std::string_view text, parsed_rows& rows, unescaped_paths& unescaped)
{
    line_reader reader(text);
    // Paths are unescaped here without the lock, which is then held only for the move into the
    // shared store.
    std::deque<std::string> own;
    const auto path = [&](std::string_view& taken) {
        if (!reader.path(taken, own))
            return false;
        if (!own.empty()) { // it had escapes: kept where it stays
            const std::lock_guard<std::mutex> hold(unescaped.guard);
            // The view has to be taken again from the stored string: a short string keeps its
            // bytes inside the object, so moving it changes their address.
            taken = unescaped.kept.emplace_back(std::move(own.back()));
            own.clear();
        }
        return true;
    };
    while (!reader.at_end()) {
        // No kind letter is "e", so the last line cannot be mistaken for a row. Bytes after it
        // make the manifest unreadable.
        if (reader.take(last_line)) {
            rows.ended = true;
            return reader.at_end();
        }
        const char kind = reader.kind();
        if (kind == 'f') {
            manifest_file& file = rows.files.emplace_back();
            std::int64_t flags = 0;
            if (!reader.status(file.source) || !reader.number(flags) || !path(file.path))
                return false;
            // The bits add_file wrote: 6, for example, is a listed post without a gzip copy.
            file.has_gzip = (flags & 1) != 0;
            file.is_post = (flags & 2) != 0;
            file.listed = (flags & 4) != 0;
        } else if (kind == 'd') {
            manifest_folder& folder = rows.folders.emplace_back();
            if (!reader.status(folder.status) || !path(folder.path))
                return false;
        } else if (kind == 'r') {
            manifest_source_folder& folder = rows.sources.emplace_back();
            std::int64_t regular = 0, entries = 0, inodes = 0;
            if (!reader.status(folder.status) || !reader.number(regular) || !reader.number(entries) ||
                !reader.number(inodes) || !path(folder.prefix))
                return false;
            folder.regular = static_cast<std::uint64_t>(regular);
            folder.entries_mark = static_cast<std::uint64_t>(entries);
            folder.inodes_mark = static_cast<std::uint64_t>(inodes);
        } else if (kind == 'x') {
            // An entry row names no folder; it belongs to the nearest folder row before it, which
            // may lie in an earlier run.
            manifest_source_entry& entry =
                (rows.sources.empty() ? rows.leading_others : rows.sources.back().others).emplace_back();
            std::int64_t type = 0, inode = 0;
            // The range is tested before the cast to one byte, which would otherwise turn 256 into
            // 0.
            if (!reader.number(type) || !reader.number(inode) || !path(entry.name) || type < 0 || type > UINT8_MAX)
                return false;
            entry.type = static_cast<std::uint8_t>(type);
            entry.inode = static_cast<std::uint64_t>(inode);
        } else if (kind == 'c') {
            // This row has no path, but the writer still ends it with an empty one; reading that
            // consumes the line's end.
            std::string_view none;
            rows.has_sources_from = true;
            if (!reader.number(rows.sources_from_s) || !reader.number(rows.sources_from_ns) || !path(none))
                return false;
        } else if (kind == 's') {
            std::string_view none;
            rows.has_search_index = true;
            if (!reader.status(rows.search_index) || !path(none))
                return false;
        } else {
            // An unknown letter fails the whole manifest, as its row's layout cannot be known.
            return false;
        }
    }
    return true;
}

// The manifest of a large site is read on a few threads, a run of whole
// lines each (a manifest has a line per file of OUT), the runs then joined.
bool parse(std::string_view text, publish_manifest& manifest)
{
    if (text.substr(0, first_line.size()) != first_line)
        return false;
    text.remove_prefix(first_line.size());
    constexpr std::size_t run_bytes = std::size_t{1} << 20;
    constexpr std::size_t most_runs = 4;
    // Text below 1 MB is one run; 2.5 MB makes three; from 3 MB on there are four.
    const std::size_t wanted = std::min(most_runs, text.size() / run_bytes + 1);
    std::vector<std::string_view> runs;
    for (std::size_t at = 0; at < text.size();) {
        // A run aims at an equal share and is then stretched to the next line feed, so no row is
        // split. The last one takes whatever is left, and very long lines can leave fewer runs
        // than wanted.
        std::size_t end = runs.size() + 1 == wanted ? text.size() : at + text.size() / wanted;
        end = end >= text.size() ? text.size() : text.find('\n', end);
        end = end == std::string_view::npos ? text.size() : end + 1;
        runs.push_back(text.substr(at, end - at));
        at = end;
    }
    std::vector<parsed_rows> parsed(runs.size());
    // An array of bool, since the threads write their elements at the same time; std::vector<bool>
    // would pack them into shared bytes.
    std::unique_ptr<bool[]> read(new bool[runs.size()]());
    unescaped_paths unescaped{manifest.unescaped, {}};
    const auto read_run = [&](std::size_t i) {
        const auto by_path = [](const manifest_file& a, const manifest_file& b) { return a.path < b.path; };
        // A file's line takes about a hundred bytes: room a run does not use costs no memory.
        parsed[i].files.reserve(runs[i].size() / 64);
        read[i] = parse_rows(runs[i], parsed[i], unescaped) &&
                  std::is_sorted(parsed[i].files.begin(), parsed[i].files.end(), by_path);
    };
    {
        // The threads are joined where this block ends, so the results are complete before the
        // joining below reads them. The first run is read on the calling thread.
        std::vector<std::jthread> readers;
        for (std::size_t i = 1; i < runs.size(); ++i)
            readers.emplace_back(read_run, i);
        if (!runs.empty())
            read_run(0);
    }
    std::size_t file_count = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // Only the last run ends with the last line, and a run ends with a whole line.
        if (!read[i] || parsed[i].ended != (i + 1 == runs.size()))
            return false;
        file_count += parsed[i].files.size();
    }
    // Nothing after the first line means the last line is absent too.
    if (runs.empty())
        return false;
    manifest.files.reserve(file_count);
    for (parsed_rows& rows : parsed) {
        // Each run has checked its own order; this checks the seam between two runs.
        if (!rows.files.empty() && !manifest.files.empty() && !(manifest.files.back().path < rows.files.front().path))
            return false;
        manifest.files.insert(manifest.files.end(), rows.files.begin(), rows.files.end());
        std::move(rows.folders.begin(), rows.folders.end(), std::back_inserter(manifest.folders));
        if (!rows.leading_others.empty()) {
            if (manifest.sources.empty())
                return false;
            // Must happen before this run's folders are moved in: the last folder is still the one
            // the earlier run left open.
            std::vector<manifest_source_entry>& others = manifest.sources.back().others;
            others.insert(others.end(), rows.leading_others.begin(), rows.leading_others.end());
        }
        std::move(rows.sources.begin(), rows.sources.end(), std::back_inserter(manifest.sources));
        if (rows.has_sources_from) {
            manifest.sources_from_s = rows.sources_from_s;
            manifest.sources_from_ns = rows.sources_from_ns;
        }
        if (rows.has_search_index)
            manifest.search_index = rows.search_index;
    }
    const auto by_path = [](const auto& a, const auto& b) { return a.path < b.path; };
    const auto by_prefix = [](const auto& a, const auto& b) { return a.prefix < b.prefix; };
    // Folder and source lookups search by halves and need this order. Source prefixes must also
    // differ, as the search looks for the first neighbours that do not strictly rise.
    if (!std::is_sorted(manifest.folders.begin(), manifest.folders.end(), by_path) ||
        std::adjacent_find(manifest.sources.begin(), manifest.sources.end(), [&](const auto& a, const auto& b) {
            return !by_prefix(a, b);
        }) != manifest.sources.end())
        return false;
    // Comes last, because the indices it stores refer to the joined list of files.
    give_sources_their_files(manifest);
    return true;
}

// `entries` must be sorted by path. The pointer returned is valid until the vector changes.
template <typename Entry>
const Entry* find_in(const std::vector<Entry>& entries, std::string_view path)
{
    const auto at = std::lower_bound(entries.begin(), entries.end(), path,
                                     [](const Entry& entry, std::string_view p) { return entry.path < p; });
    return at != entries.end() && at->path == path ? &*at : nullptr;
}

} // namespace

// Inode and change time are kept beside size and modification time, so a file replaced or
// rewritten with its old modification time put back still compares as different.
file_status status_of(const struct stat& info)
{
    file_status status;
    status.size = static_cast<std::uint64_t>(info.st_size);
    status.inode = static_cast<std::uint64_t>(info.st_ino);
    status.device = static_cast<std::uint64_t>(info.st_dev);
    status.modified_s = info.st_mtim.tv_sec;
    status.modified_ns = info.st_mtim.tv_nsec;
    status.changed_s = info.st_ctim.tv_sec;
    status.changed_ns = info.st_ctim.tv_nsec;
    return status;
}

const manifest_file* publish_manifest::find_file(std::string_view path) const
{
    return find_in(files, path);
}

// Suited to lookups in rising path order, with `from` carried between calls. The step doubles from
// the last position: from 10 to a match at 17 it probes 11, 12, 14 and 18, then searches 15 to 17.
// When the row at `from` does not sort before the path, all rows are searched.
const manifest_file* publish_manifest::find_file_from(std::string_view path, std::size_t& from) const
{
    std::size_t low = from < files.size() && files[from].path < path ? from + 1 : 0;
    std::size_t high = from < files.size() && files[from].path < path ? low : files.size();
    for (std::size_t step = 1; high < files.size() && files[high].path < path; step *= 2) {
        low = high + 1;
        high = std::min(files.size(), high + step);
    }
    // Every row before `low` sorts before `path`, and the row at `high`, if any, not.
    const auto at = std::lower_bound(files.begin() + static_cast<std::ptrdiff_t>(low),
                                     files.begin() + static_cast<std::ptrdiff_t>(high), path,
                                     [](const manifest_file& file, std::string_view p) { return file.path < p; });
    // Set on a miss too, to where the path would stand, so the next call starts there.
    from = static_cast<std::size_t>(at - files.begin());
    return at != files.end() && at->path == path ? &*at : nullptr;
}

const manifest_folder* publish_manifest::find_folder(std::string_view path) const
{
    return find_in(folders, path);
}

const manifest_source_folder* publish_manifest::find_source(std::string_view prefix) const
{
    const auto at = std::lower_bound(sources.begin(), sources.end(), prefix,
                                     [](const manifest_source_folder& f, std::string_view p) { return f.prefix < p; });
    return at != sources.end() && at->prefix == prefix ? &*at : nullptr;
}

publish_manifest read_manifest(int out)
{
    publish_manifest manifest;
    const unique_fd fd = open_file_beneath(out, manifest_file_name, O_RDONLY | O_NONBLOCK);
    struct stat info;
    // The kind is tested after opening; O_NONBLOCK keeps the open from waiting on a pipe of that
    // name.
    if (!fd || status_of_open_file(fd.get(), info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > largest_manifest)
        return manifest;
    const file_status own = status_of(info);
    // Held through a pointer so that the string stays put when the manifest is moved; the rows'
    // paths point into it.
    manifest.text = std::make_unique<std::string>(static_cast<std::size_t>(info.st_size), '\0');
    std::string& text = *manifest.text;
    // A short read, as when the file shrank after its status was taken, counts as no manifest.
    if (pread_fully(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return {};
    if (!parse(text, manifest))
        return {};
    // Set only after a successful parse, from the status taken before the bytes were read.
    manifest.own = own;
    return manifest;
}

bool is_manifest_file_unchanged(int out, const publish_manifest& manifest)
{
    struct stat info;
    // A link is not followed: one put in the manifest's place is compared by its own status.
    if (::fstatat(out, manifest_file_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && !manifest.own.known();
    return manifest.own.known() && status_of(info) == manifest.own;
}

// parse demands this line first, so the text starts with it before a row is added.
manifest_writer::manifest_writer() : text_(first_line) {}

void manifest_writer::add_folder(std::string_view path, const file_status& status)
{
    text_ += "d ";
    append_status(text_, status);
    append_path(text_, path);
}

void manifest_writer::add_file(std::string_view path, const file_status& source, bool has_gzip, bool is_post,
                               bool listed)
{
    text_ += "f ";
    append_status(text_, source);
    // One number holds three marks: a listed file with a gzip copy that is no post gives 1 + 4 =
    // 5.
    append_number(text_, (has_gzip ? 1 : 0) | (is_post ? 2 : 0) | (listed ? 4 : 0));
    append_path(text_, path);
}

void manifest_writer::set_sources_from(std::int64_t s, std::int64_t ns)
{
    text_ += "c ";
    append_number(text_, s);
    append_number(text_, ns);
    append_path(text_, "");
}

// Opens a folder: the add_source_entry calls that follow belong to it until the next call here.
// Prefixes must strictly rise.
void manifest_writer::add_source_folder(std::string_view prefix, const file_status& status, std::uint64_t regular,
                                        std::uint64_t entries_mark, std::uint64_t inodes_mark)
{
    text_ += "r ";
    append_status(text_, status);
    append_number(text_, static_cast<std::int64_t>(regular));
    append_number(text_, static_cast<std::int64_t>(entries_mark));
    append_number(text_, static_cast<std::int64_t>(inodes_mark));
    append_path(text_, prefix);
}

// Needs an add_source_folder call before it, or the manifest will not be read back.
void manifest_writer::add_source_entry(std::uint8_t type, std::uint64_t inode, std::string_view name)
{
    text_ += "x ";
    append_number(text_, type);
    append_number(text_, static_cast<std::int64_t>(inode));
    append_path(text_, name);
}

void manifest_writer::set_search_index(const file_status& status)
{
    // Only kept here and written by finish, so a second call replaces the first.
    search_index_ = status;
}

// Moves the text out, so it ends the writer's use. Without a known search index status its row is
// left out, and a reader keeps the default.
std::string manifest_writer::finish()
{
    if (search_index_.known()) {
        text_ += "s ";
        append_status(text_, search_index_);
        append_path(text_, "");
    }
    text_ += last_line;
    return std::move(text_);
}
