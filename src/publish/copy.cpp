// A file whose source is as the manifest says the last publish copied it
// is not read again (nor, in a folder of OUT as that publish left it, looked
// at); any other is compared byte for byte by output_file while it is
// written, so equal bytes still leave OUT's file as it was.
#include "publish/copy.hpp"

#include "io/beneath.hpp"
#include "io/gzip.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t read_block_size = 256 << 10;

bool same_time(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

char* read_buffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[read_block_size]);
    return buffer.get();
}

// Streams the file open at `from` into `file`, and compressed into `compressed`
// when that is given, so a gzip copy costs no second read.
bool stream_into(int from, output_file& file, const std::string& shown, std::string* compressed)
{
    char* const buffer = read_buffer();
    std::unique_ptr<gzip_stream> zip(compressed != nullptr ? new gzip_stream() : nullptr);
    for (;;) {
        const ssize_t got = read_some(from, buffer, read_block_size);
        if (got < 0) {
            report_write_failure(shown, std::string("cannot read: ") + std::strerror(errno));
            return false;
        }
        if (got == 0)
            break;
        const std::string_view piece(buffer, static_cast<std::size_t>(got));
        write_output(file, piece);
        if (zip)
            zip->append(piece, *compressed);
    }
    if (zip)
        zip->finish(*compressed);
    return true;
}

bool count_commit(output_file& file, std::size_t size, write_tally& tally)
{
    if (!commit_output(file))
        return false;
    if (file.replaced) {
        tally.written.fetch_add(1, std::memory_order_relaxed);
        tally.bytes.fetch_add(size, std::memory_order_relaxed);
    } else {
        tally.unchanged.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

// Where one folder's files are written: OUT's folder (-1 when OUT has none
// yet) to compare with, and its place in the staging.
struct folder_writes {
    int out_dir;
    staged_folder& folder;
    staging_area& staging;
};

// NAME.gz beside NAME, whose modification time is `modified`: left as it is
// when its time says it was made from these bytes, else made again, from
// `made` or else from OUT's NAME (which then holds these bytes).
void refresh_gzip_copy(const folder_writes& at, const std::string& name, const struct timespec& modified,
                       const std::string* made, write_tally& tally)
{
    const std::string gz_name = name + ".gz";
    const std::string target = at.staging.target_of(at.folder, name);
    struct stat info;
    if (at.out_dir >= 0 && ::fstatat(at.out_dir, gz_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && same_time(info.st_mtim, modified)) {
        tally.unchanged.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (made != nullptr) {
        output_file file;
        file.may_be_unnamed = true;
        if (!at.staging.prepare(file, at.folder, gz_name))
            return;
        file.modified = modified;
        write_output(file, *made);
        count_commit(file, made->size(), tally);
        return;
    }
    const unique_fd from(::openat(at.out_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
        report_write_failure(target, std::string("cannot read: ") + std::strerror(errno));
        return;
    }
    output_file file;
    file.may_be_unnamed = true;
    if (!at.staging.prepare(file, at.folder, gz_name))
        return;
    file.modified = modified;
    gzip_stream zip;
    std::string compressed;
    char* const buffer = read_buffer();
    std::size_t size = 0;
    for (;;) {
        const ssize_t got = read_some(from.get(), buffer, read_block_size);
        if (got < 0) {
            report_write_failure(target, std::string("cannot read: ") + std::strerror(errno));
            return;
        }
        if (got == 0)
            break;
        zip.append(std::string_view(buffer, static_cast<std::size_t>(got)), compressed);
        if (compressed.size() >= read_block_size) {
            write_output(file, compressed);
            size += compressed.size();
            compressed.clear();
        }
    }
    zip.finish(compressed);
    write_output(file, compressed);
    count_commit(file, size + compressed.size(), tally);
}

bool is_gzip_due(const published_file& published, std::size_t size)
{
    return size >= smallest_compressed_size && is_compressible_name(published.path);
}

// `made`: the bytes compressed already, or null to compress OUT's file.
void refresh_gzip_if_due(published_file& published, std::size_t size, const folder_writes& at,
                         const std::string& name, const struct timespec& out_time, write_tally& tally,
                         const std::string* made = nullptr)
{
    if (!is_gzip_due(published, size))
        return;
    refresh_gzip_copy(at, name, out_time, made, tally);
    published.has_gzip = true;
}

} // namespace

unique_fd open_source_folder(const published_file& file, const source_folders& sources)
{
    const std::string_view folder = folder_of_relative(file.source_path());
    switch (file.origin) {
    case file_origin::site:
        return open_folder_beneath(sources.root.get(), folder);
    case file_origin::posts:
        return open_folder_beneath(sources.posts.get(), folder);
    case file_origin::front_end:
        return open_folder_beneath(sources.front_end.get(), folder);
    default:
        return unique_fd();
    }
}

bool take_if_as_recorded(published_file& file, int source_dir)
{
    struct stat source;
    if (::fstatat(source_dir, std::string(name_of_relative(file.source_path())).c_str(), &source,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(source.st_mode))
        return false;
    file.modified = source.st_mtim;
    file.status = status_of(source);
    file.status_listed = true;
    if (!(file.known->source == file.status))
        return false;
    file.copied = true;
    file.has_gzip = file.known->has_gzip;
    return true;
}

namespace {

// A listed post behind a link: opened by its real path, and taken only while
// that still lies inside the root.
unique_fd open_resolved_post(const published_file& file, const source_folders& sources)
{
    unique_fd fd(::open(file.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return fd;
    const auto inside = [&](const std::string& folder) {
        return !folder.empty() && file.source.compare(0, folder.size() + 1, folder + "/") == 0;
    };
    if (!inside(sources.root_real) && !inside(sources.posts_real))
        return unique_fd();
    return fd;
}

void copy_one(published_file& file, int source_dir, const source_folders& sources, const folder_writes& at,
              write_tally& tally)
{
    const std::string name(name_of_relative(file.path));
    const std::string source_name(name_of_relative(file.source_path()));
    unique_fd from;
    // The listing's status holds while the file's folder has the status the
    // listing saw; the publish checks that after the update and clears it where not.
    if (!file.status_listed || file.origin == file_origin::resolved) {
        struct stat source;
        if (file.origin == file_origin::resolved) {
            from = open_resolved_post(file, sources);
            if (!from || status_of_open_file(from.get(), source) != 0)
                return;
        } else if (::fstatat(source_dir, source_name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) {
            return; // gone since the listing
        }
        if (!S_ISREG(source.st_mode))
            return;
        file.modified = source.st_mtim;
        file.status = status_of(source);
    }
    const std::size_t size = static_cast<std::size_t>(file.status.size);
    // The source is as it was when the last publish copied it, and OUT's
    // folder as that publish left it: OUT holds the copy, and its gzip copy
    // where one was due.
    if (file.known != nullptr && at.folder.trusted && file.known->source == file.status) {
        file.copied = true;
        file.has_gzip = file.known->has_gzip;
        tally.unchanged.fetch_add(file.has_gzip ? 2 : 1, std::memory_order_relaxed);
        return;
    }
    // The source is as the last publish copied it, but OUT's folder changed
    // since: OUT's file is that copy while its size and time are the source's.
    // Any other file is compared byte for byte.
    const bool source_as_copied = file.known != nullptr && file.known->source == file.status;
    struct stat copy;
    const bool has_copy = at.out_dir >= 0 && ::fstatat(at.out_dir, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISREG(copy.st_mode);
    if (source_as_copied && has_copy && static_cast<std::size_t>(copy.st_size) == size &&
        same_time(copy.st_mtim, file.modified)) {
        tally.unchanged.fetch_add(1, std::memory_order_relaxed);
        file.copied = true;
        refresh_gzip_if_due(file, size, at, name, copy.st_mtim, tally);
        return;
    }
    if (!from) {
        from.reset(::openat(source_dir, source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!from) {
            if (errno != ENOENT)
                report_write_failure(file.path, std::string("cannot read: ") + std::strerror(errno));
            return;
        }
    }
    output_file written;
    written.may_be_unnamed = true;
    if (!at.staging.prepare(written, at.folder, name))
        return;
    written.modified = file.modified;
    std::string compressed;
    const bool compress = is_gzip_due(file, size);
    if (!stream_into(from.get(), written, file.path, compress ? &compressed : nullptr) ||
        !count_commit(written, size, tally))
        return;
    file.copied = true;
    // A copy left as it was (the same bytes) keeps its own time.
    const struct timespec out_time = written.replaced || !has_copy ? file.modified : copy.st_mtim;
    refresh_gzip_if_due(file, size, at, name, out_time, tally, compress ? &compressed : nullptr);
}

} // namespace

void copy_published_files(std::span<published_file> files, const source_folders& sources, staging_area& staging,
                          write_tally& tally)
{
    // Files the publish already found unchanged are left out, and with them
    // the opening of folders where nothing else is to do.
    while (!files.empty() && files.front().copied)
        files = files.subspan(1);
    if (files.empty())
        return;
    const std::string_view folder_path = folder_of_relative(files.front().path);
    staged_folder* folder = staging.find(folder_path);
    unique_fd out_dir;
    if (folder != nullptr && folder->in_out)
        out_dir = open_folder_beneath(staging.out().fd.get(), folder_path);
    if (folder == nullptr || (folder->in_out && !out_dir)) {
        report_write_failure(staging.out().real + "/" + std::string(folder_path), std::strerror(errno));
        return;
    }
    const folder_writes at{out_dir ? out_dir.get() : -1, *folder, staging};
    unique_fd source_dir;
    std::string source_folder;
    bool source_open = false;
    for (published_file& file : files) {
        if (file.copied)
            continue;
        if (file.origin != file_origin::resolved &&
            (!source_open || folder_of_relative(file.source_path()) != source_folder ||
             file.origin != files.front().origin)) {
            source_dir = open_source_folder(file, sources);
            source_folder = std::string(folder_of_relative(file.source_path()));
            source_open = true;
        }
        if (file.origin == file_origin::resolved || source_dir)
            copy_one(file, source_dir.get(), sources, at, tally);
        tally.done.fetch_add(1, std::memory_order_relaxed);
    }
}

void write_generated_file(published_file& file, staging_area& staging, write_tally& tally)
{
    staged_folder* folder = staging.find(folder_of_relative(file.path));
    unique_fd out_dir;
    if (folder != nullptr && folder->in_out)
        out_dir = open_folder_beneath(staging.out().fd.get(), folder_of_relative(file.path));
    if (folder == nullptr || (folder->in_out && !out_dir)) {
        report_write_failure(staging.out().real + "/" + file.path, std::strerror(errno));
        return;
    }
    const folder_writes at{out_dir ? out_dir.get() : -1, *folder, staging};
    const std::string name(name_of_relative(file.path));
    output_file written;
    if (!staging.prepare(written, *folder, name))
        return;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    written.modified = now;
    write_output(written, file.source);
    if (!count_commit(written, file.source.size(), tally))
        return;
    file.copied = true;
    struct stat info;
    if (written.replaced)
        file.modified = now;
    else if (at.out_dir >= 0 && ::fstatat(at.out_dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        file.modified = info.st_mtim;
    // New bytes are not in OUT yet: their gzip copy is made from them.
    std::string compressed;
    if (written.replaced && is_gzip_due(file, file.source.size())) {
        gzip_stream zip;
        zip.append(file.source, compressed);
        zip.finish(compressed);
    }
    refresh_gzip_if_due(file, file.source.size(), at, name, file.modified, tally,
                        written.replaced ? &compressed : nullptr);
    tally.done.fetch_add(1, std::memory_order_relaxed);
}
