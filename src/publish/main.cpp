// mdindex-publish: writes a complete static site of a site root into a folder.
#include "publish/publish_run.hpp"

int main(int argc, char** argv)
{
    return publish_main(std::vector<std::string>(argv + 1, argv + argc));
}
