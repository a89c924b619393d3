// mdindex-serve: the preview server's entry point; the run lives in the library.
#include "serve/serve_main.hpp"

int main(int argc, char** argv)
{
    return serve_main(argc, argv);
}
