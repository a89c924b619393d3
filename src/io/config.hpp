// Reading config.xml, the site's only configuration.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

// Reads `path` as XML into a property tree. Throws error_stop naming the
// file and the reason when it cannot be read, is not a regular file (after
// links), is larger than 16 MB or is not well-formed.
boost::property_tree::ptree read_config(const std::string& path);

// The site address, the text of config.url exactly as written. Throws
// error_stop naming the file when the key is missing, empty or white space only.
std::string site_address(const boost::property_tree::ptree& config, const std::string& path);
