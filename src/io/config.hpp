// Reading config.xml, the site's only configuration.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>
#include <string_view>

// Reads `path` as XML into a property tree. Throws error_stop naming the
// file and the reason when it cannot be read, is not a regular file (after
// links), is larger than 16 MB or is not well-formed.
boost::property_tree::ptree read_config(const std::string& path);

// The site address, the text of config.url exactly as written. Throws
// error_stop naming the file when the key is missing, empty or white space only.
std::string site_address(const boost::property_tree::ptree& config, const std::string& path);

// The elements of <config> that some program reads: <url> (the site map, the
// publisher), <title> and <lang> (the front end, the publisher). A program
// that reads another one adds it here.
inline constexpr std::string_view known_config_elements[] = {"url", "title", "lang"};

// One warning line for each element inside <config> that no program reads,
// named once however often it stands there, with the known name it most
// likely misspells. Nothing else changes: the element is ignored.
void warn_of_unknown_config_elements(const boost::property_tree::ptree& config, const std::string& path);
