// config.xml is read as bytes, without trimming or comment stripping, so the
// site address is exactly the text between <url> and </url>.
#include "cli/config.hpp"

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
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    char chunk[65536];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        if (got <= 0)
            break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return error;
}

} // namespace

pt::ptree read_config(const std::string& path)
{
    std::string bytes;
    if (const int error = read_file_bytes(path, bytes))
        throw std::runtime_error(path + ": " + std::strerror(error));
    std::istringstream text(bytes);
    pt::ptree config;
    try {
        pt::read_xml(text, config);
    } catch (const pt::xml_parser_error& e) {
        throw std::runtime_error(path + ": line " + std::to_string(e.line()) +
                                 ": not well-formed XML: " + e.message());
    }
    return config;
}

std::string site_address(const pt::ptree& config, const std::string& path)
{
    const auto url = config.get_child_optional(pt::ptree::path_type("config.url", '.'));
    if (!url)
        throw std::runtime_error(path + ": no <url> element inside <config>");
    return url->data();
}
