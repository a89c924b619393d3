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
#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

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
    const int error = static_cast<std::size_t>(info.st_size) > config_size_limit ? EFBIG
                      : read_whole(fd.get(), bytes, config_size_limit) == 0                  ? 0
                                                                                             : errno;
    if (error == EFBIG)
        throw error_stop(path, "larger than 16 MB");
    if (error != 0)
        throw error_stop(path, std::strerror(error));
    return bytes;
}

// The edit distance of two short names (insertions, deletions, substitutions
// and swaps of neighbours), for naming the element a typo most likely meant.
std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string unknown_element_warning(const std::string& name)
{
    // Longer names than these cannot be one or two typos away from a known one.
    constexpr std::size_t longest_typo = 16;
    std::string text = "<" + name + "> inside <config> is read by no program";
    std::string_view likely;
    std::size_t best = 3;
    for (const std::string_view known : known_config_elements) {
        const std::size_t distance = name.size() > longest_typo ? best : edit_distance(name, known);
        if (distance < best && distance < known.size()) {
            best = distance;
            likely = known;
        }
    }
    if (!likely.empty())
        return text + " (a typo of <" + std::string(likely) + ">?)";
    text += "; known are";
    for (const std::string_view known : known_config_elements)
        text += " <" + std::string(known) + ">";
    return text;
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

void warn_of_unknown_config_elements(const pt::ptree& config, const std::string& path)
{
    const auto root = config.get_child_optional("config");
    if (!root)
        return;
    std::set<std::string> told;
    for (const auto& [name, child] : *root) {
        // Attributes and comments stand in the tree under names in angle brackets.
        if (name.empty() || name.front() == '<' || !told.insert(name).second)
            continue;
        if (std::find(std::begin(known_config_elements), std::end(known_config_elements), name) ==
            std::end(known_config_elements))
            report_warning(path, unknown_element_warning(name));
    }
}
