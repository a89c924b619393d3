// Where the server finds its companions: the mdindex binary it runs for
// updates, and the folder of the web front end it serves at the site address.
#pragma once

#include <string>

// The folder of the running executable, or empty when it cannot be told.
std::string executable_folder();

// `mdindex` beside this executable when there is one, else the bare name
// "mdindex" to be looked up on PATH.
std::string find_mdindex_binary();

// The front end's folder: MDINDEX_WEB_DIR when set; else the installed copy
// beside this executable when it holds index.html; else the source tree's web/.
std::string find_web_dir();
