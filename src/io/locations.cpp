// Companion lookup, done once at start-up before a program changes into the
// site root, so relative names resolve against the folder it was started in.
#include "io/locations.hpp"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_regular_file(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

std::string executable_folder()
{
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string executable(path, static_cast<std::size_t>(length));
    return executable.substr(0, executable.rfind('/'));
}

std::string find_web_dir()
{
    if (const char* chosen = std::getenv("MDINDEX_WEB_DIR"); chosen != nullptr && *chosen != '\0')
        return chosen;
    const std::string folder = executable_folder();
    const std::string installed = folder + "/../share/mdindex/web";
    if (!folder.empty() && is_regular_file(installed + "/index.html"))
        return installed;
    return MDINDEX_SOURCE_WEB_DIR;
}
