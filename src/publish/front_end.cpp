// The libraries are found by the "vendor/..." addresses the front end's own
// files use, so a library added to the front end is required here without
// a list to keep in step.
#include "publish/front_end.hpp"

#include "io/beneath.hpp"
#include "io/report.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Finds the vendored files a front end refers to by scanning the text of its pages, scripts and
// style sheets, then checks that they exist. An address runs from "vendor/" to the first byte this
// function refuses, such as a quote, a space or a question mark. The scan does not parse the
// files, so an address in a comment counts too. require_front_end_libraries turns the resulting
// list into a stop at the first absent file.
bool is_address_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/' || c == '@' || c == '+';
}

// A file that cannot be opened gives an empty string, so it adds no addresses and does not stop
// the scan.
std::string read_small_file(int folder, const std::string& name)
{
    std::string bytes;
    const unique_fd fd = open_file_beneath(folder, name, O_RDONLY | O_NONBLOCK);
    if (fd)
        read_whole(fd.get(), bytes, 16 << 20);
    return bytes;
}

void collect_vendor_addresses(const std::string& text, std::vector<std::string>& found)
{
    for (std::size_t at = text.find("vendor/"); at != std::string::npos; at = text.find("vendor/", at + 1)) {
        // The match must start a path part: "assets/vendor/a.js" and a quoted "vendor/a.js" count,
        // "myvendor/a.js" does not.
        if (at > 0 && is_address_byte(text[at - 1]) && text[at - 1] != '/')
            continue;
        std::size_t end = at;
        while (end < text.size() && is_address_byte(text[end]))
            ++end;
        const std::string address = text.substr(at, end - at);
        // "vendor/" alone is seven bytes and names no file, nor does an address ending in a slash;
        // one with ".." could lead out of the folder.
        if (address.size() > 7 && address.back() != '/' && address.find("..") == std::string::npos)
            found.push_back(address);
    }
}

bool ends_with(const std::string& name, std::string_view suffix)
{
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::vector<std::string> front_end_libraries(const std::string& web_dir)
{
    std::vector<std::string> found;
    const unique_fd web(::open(web_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!web)
        return found;
    std::vector<std::string> pages;
    list_entries(web.get(), [&](const dirent& entry) {
        const std::string name = entry.d_name;
        if (name[0] != '.' && ends_with(name, ".html"))
            pages.push_back(name);
    });
    for (const std::string& page : pages)
        collect_vendor_addresses(read_small_file(web.get(), page), found);
    const unique_fd assets = open_folder_beneath(web.get(), "assets");
    if (assets) {
        std::vector<std::string> sources;
        list_entries(assets.get(), [&](const dirent& entry) {
            const std::string name = entry.d_name;
            if (name[0] != '.' && (ends_with(name, ".js") || ends_with(name, ".mjs") || ends_with(name, ".css")))
                sources.push_back(name);
        });
        for (const std::string& source : sources)
            collect_vendor_addresses(read_small_file(assets.get(), source), found);
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

void require_front_end_libraries(const std::string& web_dir)
{
    struct stat info;
    // Checked first because a wrong folder would yield an empty library list, which the loop below
    // would accept.
    if (::stat((web_dir + "/index.html").c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw error_stop(web_dir, "no front end here (no index.html); set MDINDEX_WEB_DIR to the front end's folder");
    for (const std::string& library : front_end_libraries(web_dir)) {
        const std::string path = web_dir + "/assets/" + library;
        // ::stat follows links, so a linked library passes, while a folder of that name counts as
        // missing.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            throw error_stop(path, "missing: the front end's libraries are not in place (in a source tree: "
                                   "npm ci in web/, then scripts/web-vendor.sh; or install the package)");
    }
}
