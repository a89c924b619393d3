// Fuzz target: read_mdfile on arbitrary file contents, checked against the
// header rules and against a stream-based second reader.
#include "catalogue/header.hpp"
#include "check.hpp"
#include "reference.hpp"
#include "catalogue/plain_forms.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// One scratch file per process, unlinked as soon as it is made: read_mdfile
// opens it through /proc/self/fd, so no run leaves files behind, not even one
// that a crash ends.
struct scratch_file {
    int fd = -1;
    std::string path;
};

const scratch_file& the_scratch_file()
{
    static const scratch_file file = [] {
        scratch_file made;
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/fuzz_header.XXXXXX";
        made.fd = ::mkstemp(name.data());
        if (made.fd < 0) {
            std::perror(("fuzz_header: " + name).c_str());
            std::abort();
        }
        ::unlink(name.c_str());
        made.path = "/proc/self/fd/" + std::to_string(made.fd);
        return made;
    }();
    return file;
}

void write_contents(const scratch_file& file, std::string_view bytes)
{
    if (::ftruncate(file.fd, 0) != 0) {
        std::perror("fuzz_header: truncating the scratch file");
        std::abort();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(file.fd, bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(done));
        if (wrote <= 0) {
            std::perror("fuzz_header: writing the scratch file");
            std::abort();
        }
        done += static_cast<std::size_t>(wrote);
    }
}

bool holds_separator(const std::string& tag)
{
    return tag.find_first_of(" ,") != std::string::npos;
}

bool has_space_at_start(const std::string& text)
{
    return !text.empty() && reference::is_space(text.front());
}

bool has_space_at_end(const std::string& tag)
{
    return !tag.empty() && reference::is_space(tag.back());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const scratch_file& file = the_scratch_file();
    write_contents(file, bytes);

    std::string date;
    string_list tags;
    const int result = read_mdfile(file.path.c_str(), date, tags);

    using fuzzcheck::require;
    require(result == 0 || result == 1, "the result is 0 or 1", bytes);
    require(result == 0 || (bytes.compare(0, 2, "# ") == 0 && bytes.find('\n') != std::string::npos),
            "a complete header starts with \"# \" and has a line feed", bytes);
    require(date.find('\n') == std::string::npos, "the date holds no line feed", bytes);
    require(!has_space_at_start(date), "the date has no leading white space", bytes);
    require((result == 1) == !tags.empty(), "tags are found exactly with a complete header", bytes);
    // The first tag is the untrimmed text before the first separator, so only
    // the trimming of the whole tag text keeps white space off its start.
    for (std::size_t i = 0; i < tags.size(); ++i) {
        require(!holds_separator(tags[i]), "a tag holds no space or comma", bytes);
        require(!has_space_at_start(tags[i]), "a tag has no leading white space", bytes);
        if (i > 0) {
            require(!tags[i].empty(), "only the first tag may be empty", bytes);
            require(!has_space_at_end(tags[i]), "a later tag has no trailing white space", bytes);
        }
    }

    reference::header expected = reference::read_header(bytes);
    // Tags past the cap are left out of the index, with a warning.
    if (expected.tags.size() > max_tags_per_post)
        expected.tags.resize(max_tags_per_post);
    require(expected.result == result, "the result agrees with the stream reader", bytes);
    fuzzcheck::require_same(expected.date, date, "the date agrees with the stream reader", bytes);
    fuzzcheck::require_same_list(expected.tags, tags, "the tags agree with the stream reader", bytes);
    return 0;
}
