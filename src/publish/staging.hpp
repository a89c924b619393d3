// A run's writes held back until every one of them is done, so a run that
// fails leaves OUT as it was: everything new goes to OUT/.mdindex-staging
// (OUT's own file system), and only then is renamed into place.
#pragma once

#include "io/output_file.hpp"
#include "publish/manifest.hpp"
#include "publish/out_folder.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* staging_folder_name = ".mdindex-staging";

// Removes the staging folder a run stopped by a signal or a power cut left.
void remove_leftover_staging(const out_folder& out);

// One folder of OUT as this run writes it. One OUT has already keeps its
// files, and its new or changed files are staged in a staging folder of its
// own, each renamed into place at the commit; one OUT lacks is built whole
// inside the staging folder (below its new parent) and renamed in at once.
struct staged_folder {
    std::string path;   // in OUT, "/"-separated; "" is OUT itself
    bool in_out = false; // OUT has this folder now
    std::string built_at; // !in_out: its absolute path inside the staging folder
    std::string staging_name; // in_out: the staging folder of its changed files
    // in_out, and as the last publish left it (by the manifest): no file came,
    // went or was renamed since, so the manifest tells what its files are.
    bool trusted = false;
    std::once_flag made; // that staging folder, made when a file first needs it
    int made_error = 0;
};

class staging_area {
public:
    // `folders`: every folder of OUT the published files lie in (sorted,
    // not OUT itself). Nothing is made yet. The staging keeps no descriptor
    // across calls, so threads with descriptor tables of their own share it.
    // Folders are trusted by `manifest`; OUT itself never is (the manifest lies there).
    staging_area(const out_folder& out, const std::vector<std::string>& folders, const publish_manifest& manifest);
    // Unless committed: removes everything staged and gives OUT its times back.
    ~staging_area();
    staging_area(const staging_area&) = delete;
    staging_area& operator=(const staging_area&) = delete;

    const out_folder& out() const { return out_; }

    // Makes the folders OUT lacks inside the staging folder; throws error_stop.
    void make_new_folders();

    // The folder of OUT at `path` ("" for OUT itself), or null when it is none of the run's.
    staged_folder* find(std::string_view path);

    // Readies `file` for open_output of the file `name` in `folder`: its
    // target (what it is compared with) and where the finished file goes.
    // False, reported as a write failure, when the staging folder cannot be made.
    bool prepare(output_file& file, staged_folder& folder, const std::string& name);
    // The absolute path output_file is given for `name` in `folder`.
    std::string target_of(const staged_folder& folder, const std::string& name) const;

    // The folder the static search index is written in this run: a copy of
    // OUT's (hard links, so unchanged pieces stay the same files) or a new one.
    std::string search_index_folder(const std::string& name);

    // Renames everything staged into place, parents first; a file or folder
    // of OUT in the way goes. Returns how many files of OUT went that way.
    // Throws error_stop when OUT cannot take a rename (it is then part new).
    std::size_t commit();

    // Whether anything was staged (the staging folder was made).
    bool has_staged() const { return made_; }

private:
    bool make_staging(); // the staging folder itself, on first use; false with errno set
    void make_folder(staged_folder& folder);
    std::string inside(const std::string& name) const; // a path in the staging folder, relative to OUT
    std::size_t commit_search_index(int staging);

    const out_folder& out_;
    std::string real_; // the staging folder's absolute path
    std::vector<std::unique_ptr<staged_folder>> folders_; // sorted by path, OUT itself first
    std::mutex lock_;
    bool made_ = false;
    struct timespec out_times_[2]{}; // OUT's access and modification times before the staging folder came
    std::string search_name_;  // the index's folder in OUT, when this run writes it
    bool search_mirrored_ = false; // its staged copy mirrors OUT's
    bool committed_ = false;
};
