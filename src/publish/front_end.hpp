// The front end a publish ships: its folder must hold every library its page
// and modules load (the vendored files below assets/vendor/), or nothing is published.
#pragma once

#include <string>
#include <vector>

// The files below assets/vendor/ that index.html, the modules and the style
// sheets of the front end in `web_dir` name, as paths below assets/.
std::vector<std::string> front_end_libraries(const std::string& web_dir);

// Throws error_stop naming the first library that is missing, with how to get it.
void require_front_end_libraries(const std::string& web_dir);
