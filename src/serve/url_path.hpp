// Request targets made into what the server may open: the path decoded once
// and cut into checked segments, and the query's parameters decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `text` with every %XX replaced by its byte; "+" stays a plus sign. Empty
// when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

// The path part of a request target (before "?"), decoded and split at "/".
// Empty (no value) when the path could reach outside the folder it is served
// from or name a hidden file: no leading "/", a NUL or backslash, an empty
// segment (a trailing "/" aside), ".", "..", or a segment starting with "."
// on a path that is no post path (hidden posts and folders of posts are listed
// by the index, and served).
// "/" gives no segments; a trailing "/" gives a last segment "".
std::optional<std::vector<std::string>> checked_segments(std::string_view target);

// True for _post/.../NAME.md: a post's path as the index lists it.
bool is_post_path(const std::vector<std::string>& segments);

// The decoded value of parameter `name` in the query of `target`, or no value
// when it is absent or badly encoded.
std::optional<std::string> query_value(std::string_view target, std::string_view name);
