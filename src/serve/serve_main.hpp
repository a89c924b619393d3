// The whole run of mdindex-serve, from the command line to the exit status.
#pragma once

int serve_main(int argc, char** argv);
