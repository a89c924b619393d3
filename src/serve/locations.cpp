// Companion lookup, done once at start-up before the server changes into the
// site root, so relative names resolve against the folder it was started in.
#include "serve/locations.hpp"

#include <sys/stat.h>
#include <unistd.h>

std::string find_mdindex_binary()
{
    const std::string folder = executable_folder();
    const std::string beside = folder + "/mdindex";
    struct stat info {};
    if (!folder.empty() && ::stat(beside.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(beside.c_str(), X_OK) == 0)
        return beside;
    return "mdindex";
}
