// config.xml is read as bytes, without trimming or comment stripping, so the
// site address is exactly the text between <url> and </url>.
#include "io/config.hpp"

#include "io/file.hpp"
#include "io/report.hpp"

#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <sstream>
#include <stdexcept>

namespace pt = boost::property_tree;

namespace {

// The whole file, or the errno that stopped reading it (a folder gives EISDIR).
int read_file_bytes(const std::string& path, std::string& bytes)
{
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return errno;
    return read_whole(fd.get(), bytes, std::string::npos);
}

} // namespace

pt::ptree read_config(const std::string& path)
{
    std::string bytes;
    if (const int error = read_file_bytes(path, bytes))
        throw error_stop(path, std::strerror(error));
    std::istringstream text(bytes);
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
    return url->data();
}
