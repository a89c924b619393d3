// The post tree scan. One walk of the post folder records every post and
// class and, from the stack of folders above each post, its class lists: the
// same lists a separate walk per class would give, with the tree read once.
#include "catalogue/scan.hpp"

#include <boost/filesystem.hpp>
#include <limits>

namespace fs = boost::filesystem;

namespace {

constexpr std::size_t no_class = std::numeric_limits<std::size_t>::max();

// The folders on the path from the post folder to the current entry.
struct open_folders {
    std::vector<std::size_t> class_positions; // depth 0: main class; deeper: sub class
    string_list sub_class_names;              // the sub class name at each depth (empty at 0)
};

// A link that leads nowhere, or in a loop, has no kind: it is passed over.
fs::file_status followed_status(const fs::directory_entry& entry, bool& is_link)
{
    const fs::file_status own = entry.symlink_status();
    is_link = fs::is_symlink(own);
    if (!is_link)
        return own;
    boost::system::error_code ignored;
    return entry.status(ignored);
}

void record_folder(const std::string& name, std::size_t depth, open_folders& open,
                   string_list& main_classes, string_lists& sub_classes,
                   string_lists& class_md_files, string_list_tables& sub_class_md_files)
{
    std::size_t position = no_class;
    std::string sub_name;
    if (depth == 0) {
        if (name != "_tag") {
            position = main_classes.size();
            main_classes.push_back(name);
            sub_classes.emplace_back();
            class_md_files.emplace_back();
            sub_class_md_files.emplace_back();
        }
    } else if (const std::size_t main = open.class_positions[0]; main != no_class) {
        sub_name = depth == 1 ? name : open.sub_class_names[depth - 1] + "/" + name;
        position = sub_classes[main].size();
        sub_classes[main].push_back(sub_name);
        sub_class_md_files[main].emplace_back();
    }
    open.class_positions.push_back(position);
    open.sub_class_names.push_back(std::move(sub_name));
}

void record_in_class_lists(const std::string& post_path, const open_folders& open,
                           string_lists& class_md_files, string_list_tables& sub_class_md_files)
{
    if (open.class_positions.empty() || open.class_positions[0] == no_class)
        return;
    const std::size_t main = open.class_positions[0];
    class_md_files[main].push_back(post_path);
    for (std::size_t depth = 1; depth < open.class_positions.size(); ++depth)
        sub_class_md_files[main][open.class_positions[depth]].push_back(post_path);
}

// The iterator's own error names no path; the folder it failed to open is
// the entry it stood on, or the folder that entry lies in.
void advance_walk(fs::recursive_directory_iterator& it)
{
    boost::system::error_code ignored;
    const fs::path current = it->path();
    const bool entering = fs::is_directory(it->symlink_status(ignored));
    boost::system::error_code error;
    it.increment(error);
    if (error)
        throw fs::filesystem_error("cannot read folder", entering ? current : current.parent_path(),
                                   error);
}

} // namespace

bool has_post_extension(const std::string& name)
{
    // The last "." of a name ending in ".md" is the one before "md".
    return name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0;
}

void initial_load(const std::string& postdir, string_list& main_classes, string_lists& sub_classes,
                  string_list& md_files, string_list& md_titles, string_list& md_updates,
                  string_lists& class_md_files, string_list_tables& sub_class_md_files)
{
    open_folders open;
    std::time_t cached_time = 0;
    std::string cached_text;
    bool have_cached = false;

    fs::recursive_directory_iterator it(postdir), end;
    for (; it != end; advance_walk(it)) {
        const auto depth = static_cast<std::size_t>(it.depth());
        open.class_positions.resize(depth);
        open.sub_class_names.resize(depth);

        bool is_link = false;
        const fs::file_status status = followed_status(*it, is_link);
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
            if (!is_link)
                record_folder(name, depth, open, main_classes, sub_classes, class_md_files,
                              sub_class_md_files);
            continue;
        }
        if (!fs::is_regular_file(status) || !has_post_extension(name))
            continue;

        // Checkouts give many files the same second; format each second once.
        const std::time_t modified = fs::last_write_time(it->path());
        if (!have_cached || modified != cached_time) {
            cached_text = time2str(modified);
            cached_time = modified;
            have_cached = true;
        }
        md_updates.push_back(cached_text);

        std::string post_path = it->path().string();
        slash_transform(post_path);
        record_in_class_lists(post_path, open, class_md_files, sub_class_md_files);
        md_files.push_back(std::move(post_path));

        std::string title = name.substr(0, name.size() - 3);
        slash_transform(title);
        md_titles.push_back(std::move(title));
    }
}
