// What a browser may do with the site's own files (posts, images, SVG, XML, HTML of the
// site, as opposed to the front end): nothing that runs. The preview server sends it, the
// publisher writes it into `_headers` for static hosts, the README shows it for nginx.
#pragma once

#include <string_view>

inline constexpr std::string_view site_file_policy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";
