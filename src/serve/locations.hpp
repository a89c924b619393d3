// Where the server finds the mdindex binary it runs for updates; the front
// end's folder is found by io/locations.hpp.
#pragma once

#include "io/locations.hpp"

#include <string>

// `mdindex` beside this executable when there is one, else the bare name
// "mdindex" to be looked up on PATH.
std::string find_mdindex_binary();
