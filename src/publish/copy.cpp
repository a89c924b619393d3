// A file whose size and modification time equal its source's was copied by
// an earlier publish (copies take their source's time) and is not read
// again; any other is compared byte for byte by output_file while it is
// written, so equal bytes still leave OUT's file as it was.
#include "publish/copy.hpp"

#include "io/beneath.hpp"
#include "io/gzip.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t read_block_size = 256 << 10;

std::string_view folder_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string name_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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

void count_commit(output_file& file, std::size_t size, write_tally& tally)
{
    if (!commit_output(file))
        return;
    if (file.replaced) {
        tally.written.fetch_add(1, std::memory_order_relaxed);
        tally.bytes.fetch_add(size, std::memory_order_relaxed);
    } else {
        tally.unchanged.fetch_add(1, std::memory_order_relaxed);
    }
}

// NAME.gz beside OUT's NAME, whose modification time is `modified`: left as
// it is when its time says it was made from these bytes, else made again.
void refresh_gzip_copy(int out_dir, const std::string& name, const std::string& target,
                       const struct timespec& modified, const std::string* made, write_tally& tally)
{
    const std::string gz_name = name + ".gz";
    struct stat info;
    if (::fstatat(out_dir, gz_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        same_time(info.st_mtim, modified)) {
        tally.unchanged.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (::fstatat(out_dir, gz_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        remove_out_entry(out_dir, gz_name);
    if (made != nullptr) {
        output_file file;
        file.may_be_unnamed = true;
        if (!open_output(file, target + ".gz"))
            return;
        file.modified = modified;
        write_output(file, *made);
        count_commit(file, made->size(), tally);
        return;
    }
    const unique_fd from(::openat(out_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
        report_write_failure(target, std::string("cannot read: ") + std::strerror(errno));
        return;
    }
    output_file file;
    file.may_be_unnamed = true;
    if (!open_output(file, target + ".gz"))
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
void refresh_gzip_if_due(published_file& published, std::size_t size, int out_dir, const std::string& name,
                         const std::string& target, const struct timespec& out_time, write_tally& tally,
                         const std::string* made = nullptr)
{
    if (!is_gzip_due(published, size))
        return;
    refresh_gzip_copy(out_dir, name, target, out_time, made, tally);
    published.has_gzip = true;
}

unique_fd open_source_folder(const published_file& file, const source_folders& sources)
{
    const std::string_view folder = folder_of(file.source);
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

void copy_one(published_file& file, int source_dir, const source_folders& sources, int out_dir,
              const out_folder& out, write_tally& tally)
{
    const std::string name = name_of(file.path);
    const std::string source_name = name_of(file.source);
    unique_fd from;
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
    const std::size_t size = static_cast<std::size_t>(source.st_size);
    const std::string target = out.real + "/" + file.path;
    struct stat copy;
    const bool has_copy = ::fstatat(out_dir, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
    if (has_copy && S_ISREG(copy.st_mode) && copy.st_size == source.st_size &&
        same_time(copy.st_mtim, source.st_mtim)) {
        tally.unchanged.fetch_add(1, std::memory_order_relaxed);
        file.copied = true;
        refresh_gzip_if_due(file, size, out_dir, name, target, copy.st_mtim, tally);
        return;
    }
    if (has_copy && S_ISDIR(copy.st_mode))
        remove_out_entry(out_dir, name);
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
    if (!open_output(written, target))
        return;
    written.modified = source.st_mtim;
    std::string compressed;
    const bool compress = is_gzip_due(file, size);
    if (!stream_into(from.get(), written, file.path, compress ? &compressed : nullptr))
        return;
    count_commit(written, size, tally);
    file.copied = true;
    // A copy left as it was (the same bytes) keeps its own time.
    const struct timespec out_time = written.replaced || !has_copy ? source.st_mtim : copy.st_mtim;
    refresh_gzip_if_due(file, size, out_dir, name, target, out_time, tally, compress ? &compressed : nullptr);
}

} // namespace

void copy_published_files(std::span<published_file> files, const source_folders& sources, const out_folder& out,
                          write_tally& tally)
{
    if (files.empty())
        return;
    const unique_fd out_dir = open_folder_beneath(out.fd.get(), folder_of(files.front().path));
    if (!out_dir) {
        report_write_failure(out.real + "/" + std::string(folder_of(files.front().path)), std::strerror(errno));
        return;
    }
    unique_fd source_dir;
    std::string source_folder;
    bool source_open = false;
    for (published_file& file : files) {
        if (file.origin != file_origin::resolved &&
            (!source_open || folder_of(file.source) != source_folder || file.origin != files.front().origin)) {
            source_dir = open_source_folder(file, sources);
            source_folder = std::string(folder_of(file.source));
            source_open = true;
        }
        if (file.origin == file_origin::resolved || source_dir)
            copy_one(file, source_dir.get(), sources, out_dir.get(), out, tally);
        tally.done.fetch_add(1, std::memory_order_relaxed);
    }
}

void write_generated_file(published_file& file, const out_folder& out, write_tally& tally)
{
    const unique_fd out_dir = open_folder_beneath(out.fd.get(), folder_of(file.path));
    if (!out_dir) {
        report_write_failure(out.real + "/" + file.path, std::strerror(errno));
        return;
    }
    const std::string name = name_of(file.path);
    const std::string target = out.real + "/" + file.path;
    struct stat info;
    if (::fstatat(out_dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        remove_out_entry(out_dir.get(), name);
    output_file written;
    if (!open_output(written, target))
        return;
    write_output(written, file.source);
    count_commit(written, file.source.size(), tally);
    if (::fstatat(out_dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    file.copied = true;
    file.modified = info.st_mtim;
    refresh_gzip_if_due(file, file.source.size(), out_dir.get(), name, target, info.st_mtim, tally);
    tally.done.fetch_add(1, std::memory_order_relaxed);
}
