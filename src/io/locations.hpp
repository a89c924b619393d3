// Where a program finds its companions: its own folder, and the folder of the web front end
// that the preview server serves and the publisher copies.
#pragma once

#include <string>

// The folder of the running executable, or empty when it cannot be told.
std::string executable_folder();

// The front end's folder: MDINDEX_WEB_DIR when set; else the installed copy
// beside this executable when it holds index.html; else the source tree's web/.
std::string find_web_dir();
