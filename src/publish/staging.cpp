// The staging folder is made on the first write a run has, so a run that
// changes nothing leaves OUT's own listing and times alone. Its folders are
// named by the index of the folder of OUT they stand for: "e3" holds the
// changed files of OUT's folder 3, "n5" is OUT's new folder 5, built whole.
#include "publish/staging.hpp"

#include "io/beneath.hpp"
#include "io/report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* search_staging_name = "search";

bool status_at(int folder, const std::string& name, struct stat& info)
{
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> names_in(int folder)
{
    std::vector<std::string> names;
    list_entries(folder, [&](const dirent& entry) { names.emplace_back(entry.d_name); });
    return names;
}

unique_fd open_inner_folder(int parent, const std::string& name)
{
    return unique_fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Renames `from_name` of the folder `from` to `to_name` of the folder `to`;
// whatever stands in the way there that a rename cannot replace (a folder
// for a file, a file or a full folder for a folder) goes first.
std::size_t move_into(int from, const std::string& from_name, int to, const std::string& to_name,
                      const std::string& shown)
{
    if (::renameat(from, from_name.c_str(), to, to_name.c_str()) == 0)
        return 0;
    if (errno != EISDIR && errno != ENOTDIR && errno != ENOTEMPTY && errno != EEXIST)
        throw error_stop(shown, std::string("cannot rename into place: ") + std::strerror(errno) +
                                    "; this folder is now partly new");
    const std::size_t removed = remove_out_entry(to, to_name);
    if (::renameat(from, from_name.c_str(), to, to_name.c_str()) != 0)
        throw error_stop(shown, std::string("cannot rename into place: ") + std::strerror(errno) +
                                    "; this folder is now partly new");
    return removed;
}

// A copy of the tree at `from` in the empty folder `to` of hard links: a
// writer that replaces a file there (by a rename) leaves the original alone.
void link_tree(int from, int to, const std::string& shown)
{
    for (const std::string& name : names_in(from)) {
        struct stat info;
        if (!status_at(from, name, info))
            continue;
        if (S_ISDIR(info.st_mode)) {
            if (::mkdirat(to, name.c_str(), 0777) != 0)
                throw error_stop(shown, std::string("cannot stage: ") + std::strerror(errno));
            const unique_fd inner_from = open_inner_folder(from, name);
            const unique_fd inner_to = open_inner_folder(to, name);
            if (!inner_from || !inner_to)
                throw error_stop(shown + "/" + name, std::string("cannot stage: ") + std::strerror(errno));
            link_tree(inner_from.get(), inner_to.get(), shown + "/" + name);
        } else if (S_ISREG(info.st_mode) && ::linkat(from, name.c_str(), to, name.c_str(), 0) != 0) {
            throw error_stop(shown + "/" + name, std::string("cannot stage: ") + std::strerror(errno));
        }
    }
}

// Makes the tree at `to` what the tree at `from` (its linked copy, written
// since) holds: files that are new there are renamed in, the rest stay.
std::size_t merge_tree(int from, int to, const std::string& shown)
{
    std::size_t removed = 0;
    const std::vector<std::string> staged = names_in(from);
    for (const std::string& name : staged) {
        struct stat info;
        struct stat present;
        if (!status_at(from, name, info))
            continue;
        const bool there = status_at(to, name, present);
        if (S_ISDIR(info.st_mode) && there && S_ISDIR(present.st_mode)) {
            const unique_fd inner_from = open_inner_folder(from, name);
            const unique_fd inner_to = open_inner_folder(to, name);
            if (!inner_from || !inner_to)
                throw error_stop(shown + "/" + name, std::strerror(errno));
            removed += merge_tree(inner_from.get(), inner_to.get(), shown + "/" + name);
        } else if (!there || present.st_ino != info.st_ino || present.st_dev != info.st_dev) {
            removed += move_into(from, name, to, name, shown + "/" + name);
        }
    }
    const std::set<std::string> kept(staged.begin(), staged.end());
    for (const std::string& name : names_in(to)) {
        if (!kept.contains(name))
            removed += remove_out_entry(to, name);
    }
    return removed;
}

} // namespace

void remove_leftover_staging(const out_folder& out)
{
    remove_out_entry(out.fd.get(), staging_folder_name);
}

staging_area::staging_area(const out_folder& out, const std::vector<std::string>& folders,
                           const publish_manifest& manifest)
    : out_(out), real_(out.real + "/" + staging_folder_name)
{
    folders_.reserve(folders.size() + 1);
    auto& top = *folders_.emplace_back(std::make_unique<staged_folder>());
    top.in_out = true;
    top.staging_name = "e0";
    for (const std::string& path : folders) {
        auto& folder = *folders_.emplace_back(std::make_unique<staged_folder>());
        folder.path = path;
        const std::string index = std::to_string(folders_.size() - 1);
        const staged_folder* parent = find(folder_of_relative(path));
        if (parent == nullptr)
            throw error_stop(out_.shown + "/" + path, "a folder without its parent among the published ones");
        struct stat info;
        folder.in_out = parent->in_out && status_at(out_.fd.get(), path, info) && S_ISDIR(info.st_mode);
        if (folder.in_out) {
            folder.staging_name = "e" + index;
            const manifest_folder* known = manifest.find_folder(path);
            folder.trusted = known != nullptr && known->status == status_of(info);
        } else
            folder.built_at =
                parent->in_out ? "n" + index : parent->built_at + "/" + std::string(name_of_relative(path));
    }
}

void staging_area::make_new_folders()
{
    for (const auto& folder : folders_) {
        if (folder->in_out)
            continue;
        if (!make_staging() || ::mkdirat(out_.fd.get(), inside(folder->built_at).c_str(), 0777) != 0)
            throw error_stop(out_.shown + "/" + folder->path,
                             std::string("cannot create folder: ") + std::strerror(errno));
    }
}

staging_area::~staging_area()
{
    if (committed_ || !made_)
        return;
    try {
        remove_out_entry(out_.fd.get(), staging_folder_name);
        // Making and removing the staging folder changed OUT's times; nothing else did.
        ::futimens(out_.fd.get(), out_times_);
    } catch (const error_stop& e) {
        report_warning(out_.shown + "/" + staging_folder_name, "cannot remove the files staged: " + e.reason());
    }
}

std::string staging_area::inside(const std::string& name) const
{
    return std::string(staging_folder_name) + "/" + name;
}

bool staging_area::make_staging()
{
    const std::lock_guard<std::mutex> guard(lock_);
    if (made_)
        return true;
    struct stat info;
    if (status_of_open_file(out_.fd.get(), info) != 0)
        return false;
    out_times_[0] = info.st_atim;
    out_times_[1] = info.st_mtim;
    if (::mkdirat(out_.fd.get(), staging_folder_name, 0700) != 0)
        return false;
    made_ = true;
    return true;
}

staged_folder* staging_area::find(std::string_view path)
{
    const auto at = std::lower_bound(folders_.begin(), folders_.end(), path,
                                     [](const std::unique_ptr<staged_folder>& f, std::string_view p) {
                                         return f->path < p;
                                     });
    return at != folders_.end() && (*at)->path == path ? at->get() : nullptr;
}

void staging_area::make_folder(staged_folder& folder)
{
    std::call_once(folder.made, [&] {
        if (!make_staging() || ::mkdirat(out_.fd.get(), inside(folder.staging_name).c_str(), 0700) != 0)
            folder.made_error = errno;
    });
}

std::string staging_area::target_of(const staged_folder& folder, const std::string& name) const
{
    if (folder.in_out)
        return out_.real + "/" + (folder.path.empty() ? name : folder.path + "/" + name);
    return real_ + "/" + folder.built_at + "/" + name;
}

bool staging_area::prepare(output_file& file, staged_folder& folder, const std::string& name)
{
    file.staged_folder.reset();
    file.open_staged_folder = nullptr;
    if (folder.in_out) {
        // Made only when the bytes differ from OUT's: a run that changes
        // nothing makes no staging folder.
        file.open_staged_folder = [this, &folder] {
            make_folder(folder);
            if (folder.made_error != 0) {
                errno = folder.made_error;
                return unique_fd();
            }
            return unique_fd(::openat(out_.fd.get(), inside(folder.staging_name).c_str(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        };
        file.staged_name = name;
    }
    return open_output(file, target_of(folder, name));
}

std::string staging_area::search_index_folder(const std::string& name)
{
    search_name_ = name;
    const std::string shown = out_.shown + "/" + name;
    const std::string staged = inside(search_staging_name);
    if (!make_staging() || ::mkdirat(out_.fd.get(), staged.c_str(), 0777) != 0)
        throw error_stop(shown, std::string("cannot stage: ") + std::strerror(errno));
    struct stat info;
    if (status_at(out_.fd.get(), name, info) && S_ISDIR(info.st_mode)) {
        const unique_fd from = open_inner_folder(out_.fd.get(), name);
        const unique_fd to = open_folder_beneath(out_.fd.get(), staged);
        if (!from || !to)
            throw error_stop(shown, std::string("cannot stage: ") + std::strerror(errno));
        link_tree(from.get(), to.get(), shown);
        search_mirrored_ = true;
    }
    return real_ + "/" + search_staging_name;
}

std::size_t staging_area::commit_search_index(int staging)
{
    if (search_name_.empty())
        return 0;
    const std::string shown = out_.shown + "/" + search_name_;
    if (!search_mirrored_)
        return move_into(staging, search_staging_name, out_.fd.get(), search_name_, shown);
    const unique_fd from = open_inner_folder(staging, search_staging_name);
    const unique_fd to = open_inner_folder(out_.fd.get(), search_name_);
    if (!from || !to)
        throw error_stop(shown, std::strerror(errno));
    return merge_tree(from.get(), to.get(), shown);
}

std::size_t staging_area::commit()
{
    if (!made_) {
        committed_ = true;
        return 0;
    }
    const unique_fd staging = open_inner_folder(out_.fd.get(), staging_folder_name);
    if (!staging)
        throw error_stop(out_.shown + "/" + staging_folder_name, std::strerror(errno));
    std::size_t removed = 0;
    for (const auto& owned : folders_) {
        staged_folder& folder = *owned;
        const std::string shown = folder.path.empty() ? out_.shown : out_.shown + "/" + folder.path;
        if (folder.in_out) {
            const unique_fd staged = open_inner_folder(staging.get(), folder.staging_name);
            if (!staged)
                continue; // nothing of this folder changed
            const unique_fd into = open_folder_beneath(out_.fd.get(), folder.path);
            if (!into)
                throw error_stop(shown, std::string("cannot rename into place: ") + std::strerror(errno));
            for (const std::string& name : names_in(staged.get()))
                removed += move_into(staged.get(), name, into.get(), name, shown + "/" + name);
        } else if (find(folder_of_relative(folder.path))->in_out) {
            const unique_fd into = open_folder_beneath(out_.fd.get(), folder_of_relative(folder.path));
            if (!into)
                throw error_stop(shown, std::string("cannot rename into place: ") + std::strerror(errno));
            removed += move_into(staging.get(), folder.built_at, into.get(),
                                 std::string(name_of_relative(folder.path)), shown);
        }
    }
    removed += commit_search_index(staging.get());
    committed_ = true;
    // Empty now but for empty folders and the links of the index's unchanged pieces.
    remove_out_entry(out_.fd.get(), staging_folder_name);
    return removed;
}
