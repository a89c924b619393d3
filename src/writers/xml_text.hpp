// Escaping of every value that goes into an XML file, and of site-map query paths.
#pragma once

#include <string>
#include <string_view>

// Appends `value` to `out` as XML character data that is safe in text and in
// double-quoted attributes: & < > " become entities, tab, line feed and
// carriage return become character references, and every byte sequence XML
// 1.0 cannot carry (C0 controls, U+FFFE, U+FFFF, invalid UTF-8) becomes U+FFFD.
void xml_escape(std::string_view value, std::string& out);

// The XML declaration an output file starts with. The index files have
// always spelled it one way; the site map spells it as the Sitemaps
// protocol's own examples do.
enum class xml_declaration { index_file, sitemap };
std::string_view xml_prolog(xml_declaration form);

// Appends `path` to `out` with every byte other than A-Z a-z 0-9 - . _ ~ /
// written as "%" and two upper-case hex digits.
void percent_encode_path(std::string_view path, std::string& out);
