// An update replaces each changed list by renaming a new file into place, so
// a list whose inode, size and time are the ones seen still has its offsets.
#include "serve/list_offsets_cache.hpp"

#include "writers/list_offsets.hpp"

namespace {

bool same_version(const struct stat& info, dev_t device, ino_t inode, off_t size, const struct timespec& modified)
{
    return info.st_dev == device && info.st_ino == inode && info.st_size == size &&
           info.st_mtim.tv_sec == modified.tv_sec && info.st_mtim.tv_nsec == modified.tv_nsec;
}

} // namespace

std::shared_ptr<const std::string> list_offsets_cache::text_of(const std::string& path, const opened_file& list)
{
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(path);
        if (found != entries_.end() && same_version(list.info, found->second.device, found->second.inode,
                                                    found->second.size, found->second.modified))
            return found->second.text;
    }
    // Read outside the lock: at a million posts a list takes tens of
    // milliseconds, and other lists' offsets need not wait for it.
    const std::optional<list_offsets> offsets = read_list_offsets(list.fd.get());
    if (!offsets || offsets->list_bytes != static_cast<std::uint64_t>(list.info.st_size))
        return nullptr;
    auto text = std::make_shared<const std::string>(list_offsets_text(*offsets, entity_tag_of(list.info)));
    std::lock_guard lock(mutex_);
    if (entries_.size() >= max_entries)
        entries_.clear();
    entries_[path] = entry{list.info.st_dev, list.info.st_ino, list.info.st_size, list.info.st_mtim, text};
    return text;
}
