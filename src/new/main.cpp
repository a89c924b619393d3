// mdindex-new: the starter-site maker's entry point; the run lives in the library.
#include "new/new_site.hpp"

int main(int argc, char** argv)
{
    return new_site_main(argc, argv);
}
