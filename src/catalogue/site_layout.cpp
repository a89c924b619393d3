// The paths of the index files, put together from the site's names.
#include "catalogue/site_layout.hpp"

namespace {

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
