// config.xml is read as bytes, without trimming or comment stripping, so the
// site address is exactly the text between <url> and </url>; only a regular
// file of a bounded size is read, so a link to a device cannot hold a run.
#include "io/config.hpp"

#include "io/file.hpp"
#include "io/report.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace {

// Far more than any site address needs, and little enough to read at once.
constexpr std::size_t config_size_limit = std::size_t{16} << 20;

// The whole file, or throws error_stop with the reason. Only a regular file
// (after links) is read: a device or a FIFO may never end, or never start.
std::string read_config_bytes(const std::string& path)
{
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        throw error_stop(path, std::strerror(errno));
    struct stat info;
    if (status_of_open_file(fd.get(), info) != 0)
        throw error_stop(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw error_stop(path, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw error_stop(path, "not a regular file");
    std::string bytes;
    const int error = static_cast<std::size_t>(info.st_size) > config_size_limit
                          ? EFBIG
                          : read_whole(fd.get(), bytes, config_size_limit);
    if (error == EFBIG)
        throw error_stop(path, "larger than 16 MB");
    if (error != 0)
        throw error_stop(path, std::strerror(error));
    return bytes;
}

bool is_blank(const std::string& text)
{
    return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

} // namespace

pt::ptree read_config(const std::string& path)
{
    std::istringstream text(read_config_bytes(path));
    pt::ptree config;
    try {
        pt::read_xml(text, config);
    } catch (const pt::xml_parser_error& e) {
        throw error_stop(path, "line " + std::to_string(e.line()) + ": not well-formed XML: " + e.message());
    }
    return config;
}

std::string site_address(const pt::ptree& config, const std::string& path)
{
    const auto url = config.get_child_optional(pt::ptree::path_type("config.url", '.'));
    if (!url)
        throw error_stop(path, "no <url> element inside <config>");
    // Addresses made from nothing but white space point nowhere.
    if (is_blank(url->data()))
        throw error_stop(path, "the <url> element inside <config> is empty");
    return url->data();
}
