// The gzip copies of served files, in one cache for the process: a copy is
// keyed by the file's identity and version (device, inode, size, modification
// time), so a changed file is compressed anew and its old copy ages out.
#include "serve/compressed_files.hpp"

#include "io/file.hpp"
#include "io/gzip.hpp"

#include <algorithm>
#include <cctype>
#include <list>
#include <mutex>
#include <optional>

namespace {

// What the copies kept may take in all, and the most one copy may take.
constexpr std::size_t kept_bytes_limit = std::size_t{96} << 20;
constexpr std::size_t largest_kept_copy = std::size_t{48} << 20;
// The file is read and compressed a piece at a time.
constexpr std::size_t read_piece = std::size_t{1} << 20;
// Since a copy is made once and sent many times, a level above the fastest
// pays: on the list of 100,000 posts (17.5 MB) level 1 takes 0.15 s to 0.230
// of the size, level 3 0.21 s to 0.196, level 6 0.63 s to 0.174.
constexpr int copy_level = 3;

struct file_version {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t seconds;
    long nanoseconds;
    bool operator==(const file_version&) const = default;
};

file_version version_of(const struct stat& info)
{
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// The copies, the one used last at the front; dropped from the back.
class copy_cache {
public:
    std::shared_ptr<const std::string> find(const file_version& version)
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(copies_.begin(), copies_.end(),
                                     [&](const kept_copy& kept) { return kept.version == version; });
        if (it == copies_.end())
            return nullptr;
        copies_.splice(copies_.begin(), copies_, it);
        return it->bytes;
    }

    void keep(const file_version& version, std::shared_ptr<const std::string> bytes)
    {
        if (bytes->size() > largest_kept_copy)
            return;
        std::lock_guard lock(mutex_);
        // An older version of the same file is of no more use.
        copies_.remove_if([&](const kept_copy& kept) {
            const bool same_file = kept.version.device == version.device && kept.version.inode == version.inode;
            if (same_file)
                kept_bytes_ -= kept.bytes->size();
            return same_file;
        });
        copies_.push_front({version, bytes});
        kept_bytes_ += bytes->size();
        while (kept_bytes_ > kept_bytes_limit) {
            kept_bytes_ -= copies_.back().bytes->size();
            copies_.pop_back();
        }
    }

private:
    struct kept_copy {
        file_version version;
        std::shared_ptr<const std::string> bytes;
    };
    std::mutex mutex_;
    std::list<kept_copy> copies_;
    std::size_t kept_bytes_ = 0;
};

copy_cache& kept_copies()
{
    static copy_cache cache;
    return cache;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The q-value of one coding's parameters (";q=0.5"): 1 when there is none,
// 0 for anything that is not a number from 0 to 1.
double quality_of(std::string_view parameters)
{
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';', 1);
        const std::string_view parameter = trimmed(parameters.substr(1, semicolon == std::string_view::npos
                                                                              ? std::string_view::npos
                                                                              : semicolon - 1));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
            const std::string_view value = trimmed(parameter.substr(2));
            if (value.empty() || value.size() > 5 || !(value[0] == '0' || value[0] == '1'))
                return 0;
            double q = value[0] - '0';
            if (value.size() > 1) {
                if (value[1] != '.')
                    return 0;
                double scale = 0.1;
                for (const char digit : value.substr(2)) {
                    if (digit < '0' || digit > '9')
                        return 0;
                    q += (digit - '0') * scale;
                    scale /= 10;
                }
            }
            return q > 1 ? 0 : q;
        }
        if (semicolon == std::string_view::npos)
            break;
        parameters.remove_prefix(semicolon);
    }
    return 1;
}

} // namespace

bool accepts_gzip(std::string_view accept_encoding)
{
    std::optional<double> gzip;
    std::optional<double> any;
    while (!accept_encoding.empty()) {
        const std::size_t comma = accept_encoding.find(',');
        const std::string_view item = accept_encoding.substr(0, comma);
        const std::size_t semicolon = item.find(';');
        const std::string_view coding = trimmed(item.substr(0, semicolon));
        const double q = semicolon == std::string_view::npos ? 1.0 : quality_of(item.substr(semicolon));
        if (equals_ignoring_case(coding, "gzip") || equals_ignoring_case(coding, "x-gzip"))
            gzip = std::max(gzip.value_or(0.0), q);
        else if (coding == "*")
            any = q;
        if (comma == std::string_view::npos)
            break;
        accept_encoding.remove_prefix(comma + 1);
    }
    return gzip ? *gzip > 0 : any.value_or(0.0) > 0;
}

bool is_compressible_type(std::string_view content_type)
{
    const std::string_view type = content_type.substr(0, content_type.find(';'));
    return type.substr(0, 5) == "text/" || type == "application/xml" || type == "application/json" ||
           type == "application/javascript" || type == "image/svg+xml" || type == "application/xhtml+xml" ||
           type == "application/rss+xml" || type == "application/atom+xml" || type == "application/manifest+json";
}

std::shared_ptr<const std::string> compressed_copy(int fd, const struct stat& info)
{
    const file_version version = version_of(info);
    if (auto kept = kept_copies().find(version))
        return kept;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    gzip_stream stream(copy_level);
    auto bytes = std::make_shared<std::string>();
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, read_piece)), '\0');
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, piece.size()));
        const ssize_t got = pread_fully(fd, piece.data(), want, static_cast<off_t>(offset));
        if (got != static_cast<ssize_t>(want))
            return nullptr; // cut short or failed: the file changed under us
        stream.append(std::string_view(piece.data(), want), *bytes);
        offset += want;
        // A copy that will not be smaller is not worth finishing.
        if (bytes->size() >= size)
            return nullptr;
    }
    stream.finish(*bytes);
    if (bytes->size() >= size)
        return nullptr;
    std::shared_ptr<const std::string> copy = std::move(bytes);
    kept_copies().keep(version, copy);
    return copy;
}

std::string gzip_entity_tag(std::string_view tag)
{
    if (tag.size() >= 2 && tag.back() == '"')
        return std::string(tag.substr(0, tag.size() - 1)) + "-gzip\"";
    return std::string(tag) + "-gzip";
}
