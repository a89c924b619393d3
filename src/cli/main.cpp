// mdindex: the command-line indexer of a Markdown post site.
#include "cli/app.hpp"

int main(int argc, char** argv)
{
    return run_mdindex(std::vector<std::string>(argv + 1, argv + argc));
}
