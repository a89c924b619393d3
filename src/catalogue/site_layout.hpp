// The folder and file names of a site root and what each kind of name is:
// every other file asks here instead of spelling a name itself.
#pragma once

#include "io/beneath.hpp" // post_folder_name: the posts' folder, the one link the writes follow

#include <string>
#include <string_view>

// Paths relative to the site root. The folder paths end in "/", as the
// scan, the writers and the search take them.
inline constexpr std::string_view post_dir = "_post/";
inline constexpr std::string_view tag_folder_name = "_tag"; // below _post/, one list per tag
inline constexpr std::string_view tag_dir = "_post/_tag/";
inline constexpr std::string_view config_file_name = "config.xml";
inline constexpr std::string_view sitemap_file_name = "sitemap.xml";
inline constexpr std::string_view search_file_name = "search.xml";
// The static search index, in the published site (mdindex-publish's OUT).
inline constexpr std::string_view search_index_folder_name = "_search";
static_assert(post_dir.substr(0, post_dir.size() - 1) == post_folder_name);
static_assert(tag_dir.substr(post_dir.size(), tag_folder_name.size()) == tag_folder_name);

// The index files the update writes in _post/ (and, for the class list, in
// every class folder below it); a tag list is _post/_tag/<tag>.xml.
inline constexpr std::string_view class_index_file_name = "class.xml";
inline constexpr std::string_view archive_file_name = "archive.xml";
inline constexpr std::string_view class_list_file_name = "mdfiles.xml";
inline constexpr std::string_view tag_index_file_name = "tag.xml";
inline constexpr std::string_view tag_list_extension = ".xml";

inline constexpr std::string_view post_extension = ".md";

// True when `name` is a post's file name: its extension, from the last ".",
// is exactly ".md".
inline bool is_post_name(std::string_view name)
{
    // The last "." of a name ending in ".md" is the one before "md".
    return name.size() >= post_extension.size() && name.substr(name.size() - post_extension.size()) == post_extension;
}

// True when `name`, a folder right below _post/, holds index files instead
// of posts of a class.
inline bool is_reserved_post_folder(std::string_view name)
{
    return name == tag_folder_name;
}

// The paths of the index files below `postdir` (a folder path ending in "/",
// as post_dir): a file of _post/ itself, the list of the class or sub class
// `class_path` ("<class>" or "<class>/<sub>") and the list of `tag`.
std::string post_folder_file_path(std::string_view postdir, std::string_view file_name);
std::string class_list_path(std::string_view postdir, std::string_view class_path);
std::string tag_list_path(std::string_view postdir, std::string_view tag);

// The offsets file of a post list lies outside _post/, at the list's path
// below this folder with this extension added: list-offsets/_post/mdfiles.xml.offsets.
inline constexpr std::string_view list_offsets_folder_name = "list-offsets";
inline constexpr std::string_view list_offsets_extension = ".offsets";

// True when `path` (relative to the site root) names a post list the update
// writes: _post/mdfiles.xml, _post/archive.xml, a class list
// _post/.../mdfiles.xml or a tag list _post/_tag/<tag>.xml.
bool is_post_list_path(std::string_view path);
// list-offsets/<list path>.offsets
std::string list_offsets_path(std::string_view list_path);
