// The paths of the index files, put together from the site's names.
#include "catalogue/site_layout.hpp"

namespace {

// Builds index file paths by plain concatenation and recognises post list paths by their text
// alone, without touching the disk. The path builders share one helper that sums the lengths
// first, so the appends never reallocate.
std::string joined(std::initializer_list<std::string_view> parts)
{
    std::size_t size = 0;
    for (const std::string_view part : parts)
        size += part.size();
    std::string path;
    path.reserve(size);
    for (const std::string_view part : parts)
        path += part;
    return path;
}

} // namespace

std::string post_folder_file_path(std::string_view postdir, std::string_view file_name)
{
    return joined({postdir, file_name});
}

std::string class_list_path(std::string_view postdir, std::string_view class_path)
{
    return joined({postdir, class_path, "/", class_list_file_name});
}

std::string tag_list_path(std::string_view postdir, std::string_view tag)
{
    return joined({postdir, tag_folder_name, "/", tag, tag_list_extension});
}

bool is_post_list_path(std::string_view path)
{
    // A path shorter than the prefix just compares unequal here, so the substr below cannot start
    // past the end and throw.
    if (path.substr(0, post_dir.size()) != post_dir)
        return false;
    const std::string_view below = path.substr(post_dir.size());
    if (below == archive_file_name || below == class_list_file_name)
        return true;
    const std::string_view tag_folder = tag_dir.substr(post_dir.size());
    // This branch always returns, so _post/_tag/x/mdfiles.xml is refused for its slash and never
    // reaches the class list test.
    if (below.substr(0, tag_folder.size()) == tag_folder) {
        const std::string_view name = below.substr(tag_folder.size());
        // The strict size test refuses a bare ".xml" and keeps the subtraction below from
        // wrapping.
        return name.size() > tag_list_extension.size() && name.find('/') == std::string_view::npos &&
               name.substr(name.size() - tag_list_extension.size()) == tag_list_extension;
    }
    const std::size_t slash = below.rfind('/');
    // A slash at 0 means an empty class name, as in _post//mdfiles.xml.
    return slash != std::string_view::npos && slash != 0 && below.substr(slash + 1) == class_list_file_name;
}

std::string list_offsets_path(std::string_view list_path)
{
    return joined({list_offsets_folder_name, "/", list_path, list_offsets_extension});
}
