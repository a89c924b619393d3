// The one walk of the post tree, shared by the update's scan and the search.
// It decides what is a folder to enter and what is a post. Every folder is
// listed first, then the posts are examined in chunks, about in walk order,
// on every thread of a work pool; meanwhile the calling thread hands what
// each post gave to the visitor in walk order as it comes, so the result
// is the same on one thread or many. A visitor that wants its first results
// early (a search streaming its hits) has them while the rest of the tree is
// still being listed, and a large folder's first posts while the folder
// itself still is: folders are then listed in parts, and folders and chunks
// claimed by whichever thread comes first, the calling thread doing in walk
// order what no other has begun.
#pragma once

#include "io/file.hpp"
#include "io/work_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// A post the walk met. `name` is NUL-terminated; `folder_path` is the path
// text of its folder, ending in "/".
struct post_entry {
    int folder_fd;
    std::string_view name;
    const std::string& folder_path;
    bool folder_path_has_backslash;
    // The post's status when the walk had to look it up (a link, or a file
    // system that gives no kinds in its listings); null when the listing
    // said it is a regular file.
    const struct stat* status;
};

// One entry of a folder as the walk keeps it: its name lies in the
// listing's `names`, NUL-terminated.
struct listed_entry {
    enum class kind : std::uint8_t { folder, post, unreadable };
    kind what;
    std::uint32_t name_at;
    std::uint32_t name_size;
    int status_at = -1; // where its looked-up status lies, or -1
    int error = 0;      // for an unreadable entry
};

// A folder's entries in the order the file system lists them, each one a
// folder to enter (not a link), a post, or an entry whose kind could not be
// found; `error` is set when the listing broke off there. The names of all
// entries share one buffer, and statuses are kept only for the few entries
// that needed a look-up.
struct folder_listing {
    std::string names;
    std::vector<listed_entry> entries;
    std::vector<struct stat> statuses;
    int error = 0;

    std::string_view name_of(const listed_entry& entry) const
    {
        return std::string_view(names.data() + entry.name_at, entry.name_size);
    }
    const struct stat* status_of(const listed_entry& entry) const
    {
        return entry.status_at < 0 ? nullptr : &statuses[static_cast<std::size_t>(entry.status_at)];
    }
};

// Lists a folder; with `remove_stale_temporaries` it also removes the
// temporary files of runs no longer running that it meets (as after a run
// killed outright), so an update clears every folder it walks for nothing.
void list_folder(int folder_fd, folder_listing& listing, bool remove_stale_temporaries);

// The same listing handed on in parts as it goes, so that the posts of a
// folder of tens of thousands of entries can be read before its end is
// listed: each part holds the entries after the last part's, up to and with
// its `posts_per_part`-th post; the last part (`last` true, perhaps with no
// entry) has the listing's error. The sink may move the part away.
using listing_part_sink = std::function<void(folder_listing& part, bool last)>;
void list_folder_in_parts(int folder_fd, bool remove_stale_temporaries, std::size_t posts_per_part,
                          const listing_part_sink& take_part);

// Opens the post folder; a link there is followed, since that is where
// the user keeps the posts.
unique_fd open_post_folder(const std::string& postdir);


// Opens the folder `relative` (a path below the post folder, "" for the post
// folder itself) from `root`, a descriptor of the post folder, following no
// link. On failure holds nothing and errno is set.
unique_fd open_walked_folder(int root, const std::string& relative);

// A Visitor has a type post_result, a constant bool
// removes_stale_temporaries (see list_folder), may have a constant bool
// visits_while_listing (false when absent; see above), and
//   post_result examine_post(const post_entry&)   on any thread, concurrently;
//   void enter_folder(std::string_view name, std::size_t depth)   (depth 0:
//       directly in the post folder), then everything inside it, then
//   void leave_folder();
//   void take_post(post_result&&);
//   void cannot_read(const std::string& path, int error)   for a folder that
//       cannot be opened or listed or an entry whose kind cannot be found:
//       throw to stop, or return to pass it over with all inside it;
// the last four on the calling thread, in walk order: depth first, each
// folder's entries in the order the file system lists them, a folder
// before what is inside it. Symbolic links to folders are never entered; a
// link to a regular ".md" file is a post, one that leads nowhere is passed over.
// The work is shared out to `threads` threads, each with its own table of
// descriptors: every task opens the folder it works in from the post folder.
template <class Visitor>
void walk_post_tree(const std::string& postdir, Visitor& visitor, std::size_t threads);

// The same walk on the threads of `pool`, which share the process's table
// of descriptors: for a process that walks again and again, and opens few
// posts each time, a pool it keeps costs less than threads made per walk.
// The pool must be idle.
template <class Visitor>
void walk_post_tree(const std::string& postdir, Visitor& visitor, work_pool& pool);

namespace walk_detail {

// How many posts of one folder one task examines.
inline constexpr std::size_t posts_per_task = 64;

template <class Result>
struct walked_folder {
    std::string name;
    std::string path;     // ending in "/"
    std::string relative; // below the post folder, "" for the post folder
    bool path_has_backslash = false;
    std::size_t depth = 0;
    int open_error = 0;
    folder_listing listing;
    std::vector<std::unique_ptr<walked_folder>> folders; // the folder entries, in order
    std::vector<std::uint32_t> post_entries;             // where the posts stand in the listing
    std::vector<std::uint32_t> chunks;                   // the chunk of every posts_per_task posts
};

// The folder of a task, opened again by the task: it was there a moment ago
// when it was listed, so anything but its removal meanwhile stops the walk.
unique_fd reopen_listed_folder(int root, const std::string& relative, const std::string& path);

// Opens and lists `folder`, and makes an entry of `folder.folders` for each
// folder in it; false when it could not be opened (open_error is set).
template <class Folder>
bool list_one_folder(Folder& folder, int root, bool remove_stale_temporaries)
{
    const unique_fd fd = open_walked_folder(root, folder.relative);
    if (!fd) {
        folder.open_error = errno;
        return false;
    }
    list_folder(fd.get(), folder.listing, remove_stale_temporaries);
    const std::vector<listed_entry>& entries = folder.listing.entries;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].what == listed_entry::kind::post) {
            folder.post_entries.push_back(static_cast<std::uint32_t>(e));
        } else if (entries[e].what == listed_entry::kind::folder) {
            auto& child = *folder.folders.emplace_back(std::make_unique<Folder>());
            child.name = folder.listing.name_of(entries[e]);
            child.path = folder.path + child.name + "/";
            child.relative = folder.relative.empty() ? child.name : folder.relative + "/" + child.name;
            child.path_has_backslash = child.path.find('\\') != std::string::npos;
            child.depth = folder.depth + 1;
        }
    }
    return true;
}

// Opens and lists `folder`, then hands its subfolders to the pool.
template <class Folder>
void list_tree(work_pool& pool, Folder& folder, int root, bool remove_stale_temporaries)
{
    if (!list_one_folder(folder, root, remove_stale_temporaries))
        return;
    for (auto& child : folder.folders) {
        Folder* sub = child.get();
        pool.submit([&pool, sub, root, remove_stale_temporaries] {
            list_tree(pool, *sub, root, remove_stale_temporaries);
        });
    }
}

// A run of at most posts_per_task posts of one folder, and what each gave:
// made by the thread that examines them and let go once they are taken,
// so the results of a chunk are still in cache when one thread does both.
template <class Folder, class Result>
struct post_chunk {
    Folder* folder;
    std::size_t first;
    std::size_t last;
    std::vector<Result> results;
};

// Numbers the chunks in the order the walk reaches their first post, so
// that taking chunks by number examines the posts about in walk order.
template <class Folder, class Chunk>
void number_chunks(Folder& folder, std::vector<Chunk>& chunks)
{
    std::size_t next_folder = 0;
    std::size_t next_post = 0;
    const std::size_t post_count = folder.post_entries.size();
    for (const listed_entry& entry : folder.listing.entries) {
        if (entry.what == listed_entry::kind::folder) {
            number_chunks(*folder.folders[next_folder++], chunks);
        } else if (entry.what == listed_entry::kind::post) {
            if (next_post % posts_per_task == 0) {
                folder.chunks.push_back(static_cast<std::uint32_t>(chunks.size()));
                chunks.push_back({&folder, next_post, std::min(post_count, next_post + posts_per_task), {}});
            }
            ++next_post;
        }
    }
}

// The examining of the posts once every folder is listed. Threads take the
// chunks by number, so the earliest posts in walk order are examined
// first, while the calling thread takes the results in walk order as they
// come and takes chunks itself whenever the next one it needs is not done.
template <class Visitor, class Folder>
class post_examination {
    using chunk_type = post_chunk<Folder, typename Visitor::post_result>;

public:
    post_examination(Visitor& visitor, Folder& root, int root_fd) : visitor_(visitor), root_fd_(root_fd)
    {
        number_chunks(root, chunks_);
        states_ = std::make_unique<std::atomic<std::uint8_t>[]>(chunks_.size());
    }

    // Takes and examines chunks until none is left or the walk stops.
    void take_chunks()
    {
        while (!stopping_.load(std::memory_order_relaxed) && examine_next_chunk()) {
        }
    }

    // Returns once `chunk` is examined; false when the walk failed there.
    bool wait_for(std::size_t chunk)
    {
        for (;;) {
            const std::uint8_t state = states_[chunk].load(std::memory_order_acquire);
            if (state != pending)
                return state == examined;
            if (stopping_.load(std::memory_order_relaxed))
                return false;
            // Every chunk is taken once none is left to take: whoever took
            // this one tells how it went.
            if (!examine_next_chunk())
                states_[chunk].wait(pending, std::memory_order_acquire);
        }
    }

    // No thread takes another chunk.
    void stop() { stopping_.store(true, std::memory_order_relaxed); }

    // Post `i` of `chunk`, once wait_for(chunk) has said it is examined.
    typename Visitor::post_result& result(std::size_t chunk, std::size_t i)
    {
        return chunks_[chunk].results[i - chunks_[chunk].first];
    }
    void let_go(std::size_t chunk) { std::vector<typename Visitor::post_result>().swap(chunks_[chunk].results); }

private:
    static constexpr std::uint8_t pending = 0;
    static constexpr std::uint8_t examined = 1;
    static constexpr std::uint8_t failed = 2;

    bool examine_next_chunk()
    {
        const std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks_.size())
            return false;
        std::uint8_t outcome = failed;
        try {
            examine(chunks_[c]);
            outcome = examined;
        } catch (...) {
            stop();
            tell(c, outcome);
            throw;
        }
        tell(c, outcome);
        return true;
    }

    void tell(std::size_t chunk, std::uint8_t outcome)
    {
        states_[chunk].store(outcome, std::memory_order_release);
        states_[chunk].notify_all();
    }

    void examine(chunk_type& chunk)
    {
        Folder& folder = *chunk.folder;
        chunk.results.resize(chunk.last - chunk.first);
        const unique_fd fd = reopen_listed_folder(root_fd_, folder.relative, folder.path);
        if (!fd)
            return; // removed since it was listed: its posts are gone too
        for (std::size_t i = chunk.first; i < chunk.last; ++i) {
            const listed_entry& entry = folder.listing.entries[folder.post_entries[i]];
            chunk.results[i - chunk.first] =
                visitor_.examine_post(post_entry{fd.get(), folder.listing.name_of(entry), folder.path,
                                                 folder.path_has_backslash, folder.listing.status_of(entry)});
        }
    }

    Visitor& visitor_;
    int root_fd_;
    std::vector<chunk_type> chunks_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> states_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopping_{false};
};

// Hands the results to the visitor in walk order, waiting for each chunk
// as it comes to it; a folder is freed once it has been visited.
template <class Visitor, class Folder, class Examination>
void visit_in_walk_order(Visitor& visitor, Folder& folder, Examination& examination, work_pool& pool)
{
    std::size_t next_folder = 0;
    std::size_t next_post = 0;
    for (const listed_entry& entry : folder.listing.entries) {
        switch (entry.what) {
        case listed_entry::kind::post: {
            const std::size_t chunk = folder.chunks[next_post / posts_per_task];
            if (next_post % posts_per_task == 0 && !examination.wait_for(chunk)) {
                pool.wait(); // rethrows what stopped the walk
                throw std::runtime_error("the walk stopped");
            }
            visitor.take_post(std::move(examination.result(chunk, next_post)));
            if (++next_post % posts_per_task == 0 || next_post == folder.post_entries.size())
                examination.let_go(chunk);
            break;
        }
        case listed_entry::kind::unreadable:
            visitor.cannot_read(folder.path + std::string(folder.listing.name_of(entry)), entry.error);
            break;
        case listed_entry::kind::folder: {
            std::unique_ptr<Folder>& sub = folder.folders[next_folder++];
            if (sub->open_error != 0) {
                visitor.cannot_read(folder.path + sub->name, sub->open_error);
                break;
            }
            visitor.enter_folder(sub->name, folder.depth);
            visit_in_walk_order(visitor, *sub, examination, pool);
            visitor.leave_folder();
            sub.reset();
            break;
        }
        }
    }
    if (folder.listing.error != 0)
        visitor.cannot_read(folder.path.substr(0, folder.path.size() - 1), folder.listing.error);
}

// The walk of a visitor that visits while the tree is listed. Each folder's
// listing and each chunk of its posts is a piece of work that the first
// thread to come claims. A folder is listed in parts of one chunk of posts
// each, and every part is handed on as soon as it is listed: a post folder of
// tens of thousands of entries takes tens of milliseconds to list, and its
// first posts are read, and their results visited, meanwhile. The calling
// thread goes in walk order and does itself whatever nobody has begun, or
// waits for the thread that has; the pool's threads take the pieces known so
// far, earliest in walk order first, so they work just ahead of it. What was
// claimed is always finished, as done or failed, so nobody waits for work
// that is not under way.
template <class Visitor>
class walk_while_listing {
    using result_type = typename Visitor::post_result;

    static constexpr std::uint8_t pending = 0;
    static constexpr std::uint8_t claimed = 1;
    static constexpr std::uint8_t done = 2;
    static constexpr std::uint8_t failed = 3;
    // What follows a part: not known yet (pending), another part (more), or
    // nothing (the listing ended, or failed).
    static constexpr std::uint8_t more = 4;
    static constexpr std::uint8_t listing_ended = 5;

    struct folder;

    // A run of a folder's entries with at most one chunk of posts. Once handed
    // on, only its chunk's results and what follows it change.
    struct part {
        folder_listing listing;
        std::size_t first_entry = 0; // where its entries begin in the folder's whole listing
        std::vector<std::uint32_t> post_entries;
        std::vector<std::unique_ptr<folder>> folders;
        std::atomic<std::uint8_t> chunk_state{pending};
        std::vector<result_type> results;
        std::unique_ptr<part> next;
        std::atomic<std::uint8_t> after{pending};
    };

    struct folder {
        std::string name;
        std::string path;
        std::string relative;
        bool path_has_backslash = false;
        std::size_t depth = 0;
        int open_error = 0;
        // Done once it could not be opened or its first part is handed on.
        std::atomic<std::uint8_t> state{pending};
        std::unique_ptr<part> first;
        // Where it stands in walk order: the numbers of the entries on the
        // way to it from the post folder.
        std::vector<std::uint32_t> place;
    };

    // A folder's listing (no part) or the chunk of one of its parts, with its place.
    struct piece {
        std::vector<std::uint32_t> place;
        folder* where = nullptr;
        part* chunk = nullptr;
    };
    struct later_in_walk {
        bool operator()(const piece& a, const piece& b) const { return a.place > b.place; }
    };

public:
    walk_while_listing(Visitor& visitor, work_pool& pool, int root_fd, const std::string& postdir)
        : visitor_(visitor), pool_(pool), root_fd_(root_fd)
    {
        root_.path = postdir;
        root_.path_has_backslash = postdir.find('\\') != std::string::npos;
    }

    void run()
    {
        // However the walk ends, the pieces not begun are passed over and
        // those under way end before the tree is gone.
        struct finish_on_exit {
            walk_while_listing& walk;
            ~finish_on_exit()
            {
                walk.stop_workers();
                try {
                    walk.pool_.wait();
                } catch (...) {
                    // The walk is ending with a failure of its own already.
                }
            }
        } finish{*this};
        // With other threads, one of them lists the post folder while this
        // one visits its parts as they come; alone, it lists it first.
        if (pool_.threads() > 1) {
            const std::lock_guard lock(queue_mutex_);
            queue_.push(piece{{}, &root_, nullptr});
        }
        for (std::size_t t = 1; t < pool_.threads(); ++t)
            pool_.submit([this] { take_pieces(); });
        if (pool_.threads() == 1)
            list(root_);
        if (!finished(root_.state))
            fail();
        if (root_.open_error != 0) {
            visitor_.cannot_read(root_.path.substr(0, root_.path.size() - 1), root_.open_error);
            return;
        }
        visit(root_);
        stop_workers();
        pool_.wait();
    }

private:
    static bool claim(std::atomic<std::uint8_t>& state)
    {
        std::uint8_t expected = pending;
        return state.compare_exchange_strong(expected, claimed, std::memory_order_acquire, std::memory_order_relaxed);
    }
    static void finish(std::atomic<std::uint8_t>& state, std::uint8_t outcome)
    {
        state.store(outcome, std::memory_order_release);
        state.notify_all();
    }
    // Waits until `state` is past pending and claimed, and gives it.
    static std::uint8_t settled(std::atomic<std::uint8_t>& state)
    {
        for (;;) {
            const std::uint8_t now = state.load(std::memory_order_acquire);
            if (now != pending && now != claimed)
                return now;
            state.wait(now, std::memory_order_acquire);
        }
    }
    // Waits for claimed work to end; false when it failed.
    static bool finished(std::atomic<std::uint8_t>& state) { return settled(state) == done; }

    void stop_workers()
    {
        {
            const std::lock_guard lock(queue_mutex_);
            stopping_.store(true, std::memory_order_relaxed);
        }
        queue_ready_.notify_all();
    }

    // A pool thread's part: the earliest piece known, until the walk ends.
    void take_pieces()
    {
        for (;;) {
            piece next;
            {
                std::unique_lock lock(queue_mutex_);
                queue_ready_.wait(lock, [this] { return stopping_.load(std::memory_order_relaxed) || !queue_.empty(); });
                if (stopping_.load(std::memory_order_relaxed))
                    return;
                next = queue_.top();
                queue_.pop();
            }
            if (next.chunk == nullptr)
                list(*next.where);
            else
                examine(*next.where, *next.chunk);
        }
    }

    // What failed elsewhere is rethrown by the pool.
    [[noreturn]] void fail()
    {
        stop_workers();
        pool_.wait();
        throw std::runtime_error("the walk stopped");
    }

    // A failure on another thread stops the walk before the calling thread
    // goes on alone with what the others now pass over.
    void stop_if_failed_elsewhere()
    {
        if (stopping_.load(std::memory_order_relaxed))
            fail();
    }

    static std::vector<std::uint32_t> place_within(const folder& f, std::size_t entry)
    {
        std::vector<std::uint32_t> place(f.place);
        place.push_back(static_cast<std::uint32_t>(entry));
        return place;
    }

    // Makes what the walk keeps of a part just listed: where its posts
    // stand and its folders, ready to be listed in turn.
    std::unique_ptr<part> make_part(const folder& f, folder_listing& listing, std::size_t first_entry)
    {
        auto made = std::make_unique<part>();
        made->listing = std::move(listing);
        made->first_entry = first_entry;
        const std::vector<listed_entry>& entries = made->listing.entries;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (entries[e].what == listed_entry::kind::post) {
                made->post_entries.push_back(static_cast<std::uint32_t>(e));
            } else if (entries[e].what == listed_entry::kind::folder) {
                folder& child = *made->folders.emplace_back(std::make_unique<folder>());
                child.name = made->listing.name_of(entries[e]);
                child.path = f.path + child.name + "/";
                child.relative = f.relative.empty() ? child.name : f.relative + "/" + child.name;
                child.path_has_backslash = child.path.find('\\') != std::string::npos;
                child.depth = f.depth + 1;
                child.place = place_within(f, first_entry + e);
            }
        }
        return made;
    }

    // The pieces of a part handed on, for the pool's threads.
    void offer(folder& f, part& p)
    {
        if (pool_.threads() == 1)
            return;
        std::size_t pieces = 0;
        {
            const std::lock_guard lock(queue_mutex_);
            if (!p.post_entries.empty()) {
                queue_.push(piece{place_within(f, p.first_entry + p.post_entries.front()), &f, &p});
                ++pieces;
            }
            for (auto& child : p.folders) {
                queue_.push(piece{child->place, child.get(), nullptr});
                ++pieces;
            }
        }
        // One thread woken for each piece: waking them all for every part
        // of a long listing had them crowd the lock that the listing thread
        // needs for its next part, and the first posts of a large post
        // folder came out at a third of the pace of its listing alone.
        for (std::size_t i = 0; i < pieces; ++i)
            queue_ready_.notify_one();
    }

    void list(folder& f)
    {
        if (!claim(f.state))
            return;
        part* last = nullptr;
        try {
            const unique_fd fd = open_walked_folder(root_fd_, f.relative);
            if (!fd) {
                f.open_error = errno;
                finish(f.state, done);
                return;
            }
            std::size_t entries = 0;
            list_folder_in_parts(fd.get(), Visitor::removes_stale_temporaries, posts_per_task,
                                 [&](folder_listing& listing, bool is_last) {
                                     std::unique_ptr<part> made = make_part(f, listing, entries);
                                     entries += made->listing.entries.size();
                                     part& handed = *made;
                                     if (is_last)
                                         handed.after.store(listing_ended, std::memory_order_relaxed);
                                     if (last == nullptr) {
                                         f.first = std::move(made);
                                         finish(f.state, done);
                                     } else {
                                         last->next = std::move(made);
                                         finish(last->after, more);
                                     }
                                     last = &handed;
                                     offer(f, handed);
                                 });
        } catch (...) {
            stop_workers();
            if (last == nullptr)
                finish(f.state, failed);
            else if (last->after.load(std::memory_order_relaxed) == pending)
                finish(last->after, failed);
            throw;
        }
    }

    void examine(folder& f, part& p)
    {
        if (!claim(p.chunk_state))
            return;
        try {
            p.results.resize(p.post_entries.size());
            const unique_fd fd = reopen_listed_folder(root_fd_, f.relative, f.path);
            // A folder removed since it was listed has its posts gone too.
            for (std::size_t i = 0; fd && i < p.post_entries.size(); ++i) {
                const listed_entry& entry = p.listing.entries[p.post_entries[i]];
                p.results[i] = visitor_.examine_post(post_entry{fd.get(), p.listing.name_of(entry), f.path,
                                                                f.path_has_backslash, p.listing.status_of(entry)});
            }
        } catch (...) {
            stop_workers();
            finish(p.chunk_state, failed);
            throw;
        }
        finish(p.chunk_state, done);
    }

    void visit(folder& f)
    {
        for (part* p = f.first.get();;) {
            visit_part(f, *p);
            const std::uint8_t after = settled(p->after);
            if (after == failed)
                fail();
            if (after == listing_ended) {
                if (p->listing.error != 0)
                    visitor_.cannot_read(f.path.substr(0, f.path.size() - 1), p->listing.error);
                return;
            }
            p = p->next.get();
        }
    }

    void visit_part(folder& f, part& p)
    {
        std::size_t next_folder = 0;
        std::size_t next_post = 0;
        for (const listed_entry& entry : p.listing.entries) {
            switch (entry.what) {
            case listed_entry::kind::post: {
                if (next_post == 0) {
                    stop_if_failed_elsewhere();
                    examine(f, p);
                    if (!finished(p.chunk_state))
                        fail();
                }
                visitor_.take_post(std::move(p.results[next_post]));
                if (++next_post == p.post_entries.size())
                    std::vector<result_type>().swap(p.results);
                break;
            }
            case listed_entry::kind::unreadable:
                visitor_.cannot_read(f.path + std::string(p.listing.name_of(entry)), entry.error);
                break;
            case listed_entry::kind::folder: {
                folder& sub = *p.folders[next_folder++];
                stop_if_failed_elsewhere();
                list(sub);
                if (!finished(sub.state))
                    fail();
                if (sub.open_error != 0) {
                    visitor_.cannot_read(f.path + sub.name, sub.open_error);
                    break;
                }
                visitor_.enter_folder(sub.name, f.depth);
                visit(sub);
                visitor_.leave_folder();
                break;
            }
            }
        }
    }

    Visitor& visitor_;
    work_pool& pool_;
    int root_fd_;
    folder root_;
    std::atomic<bool> stopping_{false};
    std::mutex queue_mutex_;
    std::condition_variable queue_ready_;
    std::priority_queue<piece, std::vector<piece>, later_in_walk> queue_;
};

template <class Visitor>
constexpr bool visits_while_listing = requires { requires Visitor::visits_while_listing; };

} // namespace walk_detail

namespace walk_detail {

template <class Visitor>
void walk_from(const std::string& postdir, int root_fd, Visitor& visitor, work_pool& pool)
{
    if constexpr (visits_while_listing<Visitor>) {
        walk_while_listing<Visitor>(visitor, pool, root_fd, postdir).run();
        return;
    }
    using folder = walk_detail::walked_folder<typename Visitor::post_result>;
    folder root;
    root.path = postdir;
    root.path_has_backslash = postdir.find('\\') != std::string::npos;
    pool.submit([&] { walk_detail::list_tree(pool, root, root_fd, Visitor::removes_stale_temporaries); });
    pool.wait();
    if (root.open_error != 0) {
        visitor.cannot_read(postdir.substr(0, postdir.size() - 1), root.open_error);
        return;
    }
    using examination_type = walk_detail::post_examination<Visitor, folder>;
    examination_type examination(visitor, root, root_fd);
    // However the walk ends, no thread goes on to another chunk, and the
    // chunks under way end before what they use is gone.
    struct finish_on_exit {
        examination_type& chunks;
        work_pool& threads;
        ~finish_on_exit()
        {
            chunks.stop();
            try {
                threads.wait();
            } catch (...) {
                // The walk is ending with a failure of its own already.
            }
        }
    } finish_examining{examination, pool};
    for (std::size_t t = 1; t < pool.threads(); ++t)
        pool.submit([&examination] { examination.take_chunks(); });
    walk_detail::visit_in_walk_order(visitor, root, examination, pool);
    pool.wait();
}

} // namespace walk_detail

template <class Visitor>
void walk_post_tree(const std::string& postdir, Visitor& visitor, std::size_t threads)
{
    const unique_fd root_fd = open_post_folder(postdir);
    if (!root_fd) {
        visitor.cannot_read(postdir.substr(0, postdir.size() - 1), errno);
        return;
    }
    // Made once the post folder is open, so every thread's table has it.
    work_pool pool(threads, descriptor_tables::one_per_thread);
    walk_detail::walk_from(postdir, root_fd.get(), visitor, pool);
}

template <class Visitor>
void walk_post_tree(const std::string& postdir, Visitor& visitor, work_pool& pool)
{
    const unique_fd root_fd = open_post_folder(postdir);
    if (!root_fd) {
        visitor.cannot_read(postdir.substr(0, postdir.size() - 1), errno);
        return;
    }
    walk_detail::walk_from(postdir, root_fd.get(), visitor, pool);
}
