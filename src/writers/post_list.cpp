// Every file that lists posts is written here, so the layout and the item
// line exist once; each value is escaped, since titles, tags and paths come
// from file names and header lines that may hold anything.
#include "writers/post_list.hpp"

#include "catalogue/site_layout.hpp"
#include "io/per_thread.hpp"
#include "io/file.hpp"
#include "io/output_file.hpp"
#include "writers/list_skips.hpp"
#include "writers/xml_text.hpp"

#include <algorithm>
#include <bit>
#include <fcntl.h>
#include <sys/mman.h>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace {

// Beyond this a count read back from an old list is not believed.
constexpr std::size_t most_expected_posts = std::size_t{1} << 26;

} // namespace

std::size_t listed_post_count(const std::string& path)
{
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return 0;
    char head[128];
    const ssize_t got = read_some(fd.get(), head, sizeof head);
    if (got <= 0)
        return 0;
    const std::string_view text(head, static_cast<std::size_t>(got));
    const std::size_t tag = text.find("<num>");
    if (tag == std::string_view::npos)
        return 0;
    std::size_t count = 0;
    for (std::size_t i = tag + 5; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        count = count * 10 + static_cast<std::size_t>(text[i] - '0');
        if (count > most_expected_posts)
            return 0;
    }
    return count;
}

// The bytes of an item line around its values.
constexpr std::size_t item_line_frame_size =
    sizeof("\t\t<item date=\"\" update=\"\" title=\"\" tags=\"\"></item>\n") - 1;

void append_post_item_line(std::string& out, const post_catalogue& catalogue, post_id post)
{
    const std::size_t p = index_of(post);
    out += "\t\t<item date=\"";
    xml_escape(catalogue.md_dates[p], out);
    out += "\" update=\"";
    xml_escape(catalogue.md_updates[p], out);
    out += "\" title=\"";
    xml_escape(catalogue.md_titles[p], out);
    out += "\" tags=\"";
    const string_list& tags = catalogue.md_tags[p];
    for (std::size_t t = 0; t < tags.size(); ++t) {
        if (t != 0)
            out += ' ';
        xml_escape(tags[t], out);
    }
    out += "\">";
    xml_escape(catalogue.md_files[p], out);
    out += "</item>\n";
}

namespace {

constexpr std::string_view list_tail = "\t</mdfile>\n</data>";

std::string list_head(std::size_t count)
{
    return std::string(xml_prolog(xml_declaration::index_file)) + "<data>\n\t<num>" + std::to_string(count) +
           "</num>\n\t<mdfile>\n";
}

// The layout around the item lines; `line(i)` is the i-th. Each line goes
// to the file from where it lies: while the list equals the old file it is
// only compared, with no copy made.
template <class line_fn>
void write_whole_list(output_file& file, const std::string& head, std::size_t count, line_fn line)
{
    write_output(file, head);
    for (std::size_t i = 0; i < count; ++i)
        write_output(file, line(i));
    write_output(file, list_tail);
}

template <class line_fn>
bool write_list_layout(const std::string& path, std::size_t count, list_skips* skips, line_fn line)
{
    output_file file;
    bool written = open_output(file, path);
    if (written) {
        write_whole_list(file, list_head(count), count, line);
        written = commit_output(file);
    }
    if (skips != nullptr)
        skips->written(path, file.version);
    return written;
}

// A list's lines lie all over the rendered text, which at a million posts is
// a few hundred megabytes: each line is a cache miss, and so is the lookup
// of where it starts. Asking for them a few lines ahead, in stages (where
// the line lies, then its bytes), lets the misses overlap instead of each
// waiting for the one before. 24 lines ahead wrote the lists of a million
// posts in 0.31 s on one thread, against 0.38 s 8 lines ahead and 0.35 s 48.
constexpr std::size_t prefetch_distance = 24;

void prefetch_bytes(const char* first, const char* last)
{
    for (const char* at = first; at < last; at += 64)
        __builtin_prefetch(at);
    __builtin_prefetch(last - 1);
}

} // namespace

namespace {

// How many posts one rendering task takes. Each thread renders a block in a
// text of its own before the copy into its slice, so a block of a few
// hundred KB (2,048 lines) keeps that text small: with 8,192 lines, fifteen
// threads kept 22 MB of it at a million posts.
constexpr std::size_t posts_per_block = 2048;

// A chunk is as large as a few hundred thousand lines; a block far longer
// than usual gets a string of its own rather than leave most of a chunk unused.
constexpr std::size_t chunk_size = std::size_t{64} << 20;
constexpr std::size_t largest_slice = chunk_size / 4;

void render_block(const post_catalogue& catalogue, std::size_t first, std::size_t last, line_storage& storage,
                  std::string& own_block, std::string_view* lines)
{
    // The lines are rendered into the thread's own text, used again for
    // each block it renders, and copied into a slice of the exact length.
    struct render_use;
    std::string& text = per_thread<std::string, render_use>();
    text.clear();
    std::size_t expected_size = 0;
    for (std::size_t p = first; p < last; ++p) {
        expected_size += item_line_frame_size + catalogue.md_files[p].size() + catalogue.md_titles[p].size() +
                         catalogue.md_dates[p].size() + catalogue.md_updates[p].size();
        for (const std::string& tag : catalogue.md_tags[p])
            expected_size += tag.size() + 1;
    }
    text.reserve(expected_size + expected_size / 64);
    std::vector<std::size_t> starts;
    starts.reserve(last - first + 1);
    for (std::size_t p = first; p < last; ++p) {
        starts.push_back(text.size());
        append_post_item_line(text, catalogue, post_at(p));
    }
    starts.push_back(text.size());
    const char* at = nullptr;
    if (char* slice = storage.take(text.size())) {
        std::copy(text.begin(), text.end(), slice);
        at = slice;
    } else {
        own_block = text;
        at = own_block.data();
    }
    for (std::size_t p = first; p < last; ++p)
        lines[p] = std::string_view(at + starts[p - first], starts[p - first + 1] - starts[p - first]);
}

} // namespace

struct line_storage::chunk {
    char* bytes = nullptr;
    std::size_t used = 0;
};

line_storage::line_storage() = default;

line_storage::~line_storage()
{
    for (const chunk& c : chunks_)
        ::munmap(c.bytes, chunk_size);
}

char* line_storage::take(std::size_t size)
{
    if (size > largest_slice)
        return nullptr;
    const std::lock_guard lock(mutex_);
    for (; current_ < chunks_.size(); ++current_) {
        chunk& c = chunks_[current_];
        if (chunk_size - c.used >= size) {
            char* slice = c.bytes + c.used;
            c.used += size;
            return slice;
        }
    }
    // Mapped by itself, so that no allocator's arena ever holds it.
    void* bytes = ::mmap(nullptr, chunk_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED)
        return nullptr;
    try {
        chunks_.push_back(chunk{static_cast<char*>(bytes), size});
    } catch (...) {
        ::munmap(bytes, chunk_size);
        return nullptr;
    }
    current_ = chunks_.size() - 1;
    return chunks_.back().bytes;
}

void line_storage::clear()
{
    const std::lock_guard lock(mutex_);
    for (chunk& c : chunks_)
        c.used = 0;
    current_ = 0;
}

void start_rendering(const post_catalogue& catalogue, work_pool& pool, rendered_posts& posts)
{
    const std::size_t count = catalogue.post_count();
    if (posts.storage)
        posts.storage->clear();
    else
        posts.storage = std::make_shared<line_storage>();
    posts.blocks.assign((count + posts_per_block - 1) / posts_per_block, std::string());
    posts.line_of_post.resize(count);
    line_storage& storage = *posts.storage;
    for (std::size_t b = 0; b < posts.blocks.size(); ++b) {
        const std::size_t first = b * posts_per_block;
        const std::size_t last = std::min(count, first + posts_per_block);
        pool.submit([&catalogue, &posts, &storage, b, first, last] {
            render_block(catalogue, first, last, storage, posts.blocks[b], posts.line_of_post.data());
        });
    }
}

rendered_posts render_posts(const post_catalogue& catalogue)
{
    rendered_posts posts;
    work_pool pool(1);
    start_rendering(catalogue, pool, posts);
    pool.wait();
    return posts;
}

namespace {

// Runs of fewer lines than this are written line by line: each copied run
// costs a call into the kernel, about as long as writing a few hundred
// bytes. Ties among equal update times turn with every edit, and break the
// recent order into many short runs.
constexpr std::size_t fewest_copied_lines = 64;

// A run of this list's lines that stands in the last version as it is.
struct copied_span {
    std::size_t first; // this list's first line of it
    std::size_t last;  // and the line after
    std::uint32_t from; // the last version's index of its first line
};

// This list's runs of at least fewest_copied_lines lines that stand in a row
// in the last version, in order; empty when the last version cannot serve
// (another length than it was written with).
std::vector<copied_span> spans_to_copy(const post_order& order, const last_long_list& last)
{
    std::vector<copied_span> spans;
    const kept_long_list& list = *last.list;
    const std::size_t last_count = list.places.size();
    if (list.item_starts.size() != last_count + 1 ||
        static_cast<std::uint64_t>(list.version.size) != list.item_starts.back() + list_tail.size())
        return spans;
    copied_span run{0, 0, 0};
    const auto end_run = [&] {
        if (run.last - run.first >= fewest_copied_lines)
            spans.push_back(run);
    };
    for (std::size_t i = 0; i < order.posts.size(); ++i) {
        const std::size_t p = index_of(order.posts[i]);
        const std::uint32_t kept = p < last.kept_ids.size() ? last.kept_ids[p] : 0;
        const std::uint32_t place = kept == 0 || kept > last_count ? 0 : list.places[kept - 1];
        if (kept == 0 || kept > last_count || place >= last_count) {
            end_run();
            run = {i + 1, i + 1, 0};
            continue;
        }
        if (run.last == i && run.last > run.first && run.from + (i - run.first) == place) {
            run.last = i + 1;
            continue;
        }
        end_run();
        run = {i, i + 1, place};
    }
    end_run();
    return spans;
}

// Writes the list from the spans of the last version and the other lines;
// false where the file found is not that version (nothing written yet).
bool write_from_last_version(output_file& file, const post_order& order, const std::string_view* lines,
                             const last_long_list& last, const std::string& head)
{
    const kept_long_list& list = *last.list;
    const std::vector<copied_span> spans = spans_to_copy(order, last);
    if (spans.empty())
        return false;
    if (!write_from_spans(file, list.version))
        return false;
    write_output(file, head);
    std::size_t i = 0;
    for (const copied_span& span : spans) {
        for (; i < span.first; ++i)
            write_output(file, lines[index_of(order.posts[i])]);
        const std::uint64_t from = list.item_starts[span.from];
        copy_old_span(file, from, list.item_starts[span.from + (span.last - span.first)] - from);
        i = span.last;
    }
    for (; i < order.posts.size(); ++i)
        write_output(file, lines[index_of(order.posts[i])]);
    write_output(file, list_tail);
    return true;
}

} // namespace

bool output_all_md_xml(const std::string& postdir, std::string_view file_name, const rendered_posts& posts,
                       const post_order& order, list_skips* skips)
{
    const post_id* listed = order.posts.data();
    const std::string_view* lines = posts.line_of_post.data();
    const std::size_t count = order.posts.size();
    const std::string path = post_folder_file_path(postdir, file_name);
    const auto line = [&](std::size_t i) {
        if (i + 2 * prefetch_distance < count)
            __builtin_prefetch(lines + index_of(listed[i + 2 * prefetch_distance]));
        if (i + prefetch_distance < count) {
            const std::string_view ahead = lines[index_of(listed[i + prefetch_distance])];
            prefetch_bytes(ahead.data(), ahead.data() + ahead.size());
        }
        return lines[index_of(listed[i])];
    };
    if (skips == nullptr)
        return write_list_layout(path, count, skips, line);
    // A process that goes on keeps where each line went, so that its next
    // run copies from this file what stays.
    kept_long_list written;
    const std::string head = list_head(count);
    written.item_starts.resize(count + 1);
    written.places.resize(count);
    std::uint64_t at = head.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + prefetch_distance < count)
            __builtin_prefetch(lines + index_of(listed[i + prefetch_distance]));
        written.item_starts[i] = at;
        written.places[index_of(listed[i])] = static_cast<std::uint32_t>(i);
        at += lines[index_of(listed[i])].size();
    }
    written.item_starts[count] = at;
    output_file file;
    bool ok = open_output(file, path);
    if (ok) {
        const last_long_list last = skips->last_version_of(path);
        if (last.list == nullptr || !write_from_last_version(file, order, lines, last, head))
            write_whole_list(file, head, count, line);
        // The process removes the old file once its run has been told.
        file.swap_out_old = true;
        ok = commit_output(file);
    }
    skips->written(path, file.version);
    if (ok && file.version) {
        written.version = *file.version;
        skips->long_list_written(path, std::move(written));
    }
    return ok;
}

settled_posts::settled_posts(const rendered_posts& posts, post_order catalogue_order)
    : order_(std::move(catalogue_order))
{
    place_lines(posts);
}

settled_posts::settled_posts(const rendered_posts& posts, post_order catalogue_order, per_post_vectors& reused)
    : order_(std::move(catalogue_order)), position_of_post_(std::move(reused.position_of_post)),
      line_at_(std::move(reused.line_at))
{
    place_lines(posts);
}

void settled_posts::give_back(per_post_vectors& into)
{
    into.position_of_post = std::move(position_of_post_);
    into.line_at = std::move(line_at_);
}

// Every entry is written: the order names each post once.
void settled_posts::place_lines(const rendered_posts& posts)
{
    const std::size_t count = order_.posts.size();
    position_of_post_.resize(count);
    line_at_.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        if (c + prefetch_distance < count)
            __builtin_prefetch(&posts.line_of_post[index_of(order_.posts[c + prefetch_distance])]);
        const std::size_t line = index_of(order_.posts[c]);
        position_of_post_[line] = static_cast<catalogue_position>(c);
        line_at_[c] = posts.line_of_post[line];
    }
}

namespace {

// Lists that name at least one post in this many are put in order by
// marking their positions in a bitmap of the catalogue and reading it
// back: a word per 64 posts, where sorting costs a few comparisons per post.
constexpr std::size_t dense_list_share = 64;

// Lists of this many posts or more, too few for the bitmap, are sorted by
// the digits of their positions: a few passes over the list, where a
// comparison sort takes a mispredicted branch for most of its comparisons.
constexpr std::size_t radix_sorted_from = 512;

} // namespace

// Least significant digit first, each digit at most eleven bits so that
// its counts stay in cache.
void sort_by_digits(std::vector<catalogue_position>& positions, std::size_t count)
{
    constexpr unsigned widest_digit = 11;
    const auto bits = static_cast<unsigned>(std::bit_width(count > 1 ? count - 1 : 1));
    const unsigned passes = (bits + widest_digit - 1) / widest_digit;
    const unsigned digit_bits = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit_bits;
    const std::uint32_t digit_mask = static_cast<std::uint32_t>(buckets - 1);
    struct other_use;
    struct starts_use;
    std::vector<catalogue_position>& other = per_thread<std::vector<catalogue_position>, other_use>();
    std::vector<std::size_t>& starts = per_thread<std::vector<std::size_t>, starts_use>();
    other.resize(positions.size());
    starts.resize(buckets * passes);
    std::fill(starts.begin(), starts.end(), 0);
    for (const catalogue_position position : positions) {
        const auto value = static_cast<std::uint32_t>(position);
        for (unsigned pass = 0; pass < passes; ++pass)
            ++starts[pass * buckets + ((value >> (pass * digit_bits)) & digit_mask)];
    }
    catalogue_position* from = positions.data();
    catalogue_position* to = other.data();
    for (unsigned pass = 0; pass < passes; ++pass) {
        std::size_t* next = starts.data() + pass * buckets;
        std::size_t at = 0;
        for (std::size_t b = 0; b < buckets; ++b)
            at += std::exchange(next[b], at);
        const unsigned shift = pass * digit_bits;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const auto value = static_cast<std::uint32_t>(from[i]);
            to[next[(value >> shift) & digit_mask]++] = from[i];
        }
        std::swap(from, to);
    }
    if (from != positions.data())
        std::copy(from, from + positions.size(), positions.data());
}

bool settled_posts::ordered_by_bitmap(std::span<const post_id> posts,
                                      std::vector<catalogue_position>& positions) const
{
    struct marked_use;
    std::vector<std::uint64_t>& marked = per_thread<std::vector<std::uint64_t>, marked_use>();
    marked.assign((post_count() + 63) / 64, 0);
    for (std::size_t i = 0; i < posts.size(); ++i) {
        if (i + prefetch_distance < posts.size())
            __builtin_prefetch(&position_of_post_[index_of(posts[i + prefetch_distance])]);
        const auto c = static_cast<std::size_t>(position_of_post_[index_of(posts[i])]);
        const std::uint64_t bit = std::uint64_t{1} << (c % 64);
        if ((marked[c / 64] & bit) != 0)
            return false; // a post named twice: only a sort keeps both
        marked[c / 64] |= bit;
    }
    for (std::size_t w = 0; w < marked.size(); ++w) {
        for (std::uint64_t word = marked[w]; word != 0; word &= word - 1)
            positions.push_back(static_cast<catalogue_position>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
    return true;
}

std::vector<catalogue_position> settled_posts::positions_of(std::span<const post_id> posts) const
{
    std::vector<catalogue_position> positions;
    positions.reserve(posts.size());
    if (posts.size() * dense_list_share >= post_count()) {
        if (ordered_by_bitmap(posts, positions))
            return positions;
        positions.clear();
    }
    for (std::size_t i = 0; i < posts.size(); ++i) {
        if (i + prefetch_distance < posts.size())
            __builtin_prefetch(&position_of_post_[index_of(posts[i + prefetch_distance])]);
        positions.push_back(position_of_post_[index_of(posts[i])]);
    }
    if (positions.size() >= radix_sorted_from) {
        sort_by_digits(positions, post_count());
    } else {
        // std::less lets the comparison be inlined, where a function pointer
        // costs a call for each of the comparisons.
        std::sort(positions.begin(), positions.end(), std::less<catalogue_position>());
    }
    return positions;
}

bool write_post_list(const std::string& path, std::span<const catalogue_position> positions,
                     const settled_posts& posts, list_skips* skips)
{
    const std::string_view* lines = posts.lines();
    const std::size_t count = positions.size();
    return write_list_layout(path, count, skips, [&](std::size_t i) {
        if (i + 2 * prefetch_distance < count)
            __builtin_prefetch(lines + static_cast<std::size_t>(positions[i + 2 * prefetch_distance]));
        if (i + prefetch_distance < count) {
            const std::string_view ahead = lines[static_cast<std::size_t>(positions[i + prefetch_distance])];
            prefetch_bytes(ahead.data(), ahead.data() + ahead.size());
        }
        return lines[static_cast<std::size_t>(positions[i])];
    });
}

