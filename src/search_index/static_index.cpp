// Builds the static search index (layout in static_index.hpp): trigram sets of the folded posts
// on several threads, posting lists merged in id order, each list written as LEB128 gaps or as
// a bitmap, whichever is smaller; then, on later runs, only the delta against the base.
#include "search_index/static_index.hpp"

#include "io/output_file.hpp"
#include "search_index/case_fold.hpp"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

constexpr int format_version = 1;
// A shard is about this large on average: a query fetches one per trigram.
constexpr std::uint64_t shard_target_bytes = 16 << 10;
constexpr unsigned max_shard_bits = 16;
// The delta may grow to this share of the base (or, for a small site, to this size) before
// the base is built again.
constexpr std::uint64_t delta_share_divisor = 100;
constexpr std::uint64_t delta_floor_bytes = 16 << 10;

// Trigram keys: the three bytes, then one bit for the kind (0 the text, 1 the title and tags).
std::uint32_t trigram_key(unsigned char a, unsigned char b, unsigned char c, bool meta)
{
    return ((static_cast<std::uint32_t>(a) << 16 | static_cast<std::uint32_t>(b) << 8 | c) << 1) | (meta ? 1u : 0u);
}

unsigned shard_of(std::uint32_t key, unsigned bits)
{
    if (bits == 0)
        return 0;
    const std::uint32_t trigram = key >> 1;
    return static_cast<std::uint32_t>(trigram * 0x9E3779B1u) >> (32 - bits);
}

// Tells a changed post from an unchanged one between runs (a library whose hash changed would
// only make one run build the base again).
std::uint64_t content_hash(std::string_view text)
{
    return std::hash<std::string_view>{}(text);
}

void append_varint(std::string& out, std::uint32_t value)
{
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

void append_u32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One posting list being built: its first id, then the gaps as LEB128.
struct posting_list {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t count = 0;
    std::string gaps;

    void add(std::uint32_t id)
    {
        if (count == 0)
            first = id;
        else
            append_varint(gaps, id - last);
        last = id;
        ++count;
    }

    // `later` holds only ids above this list's.
    void append(posting_list&& later)
    {
        if (later.count == 0)
            return;
        if (count == 0) {
            *this = std::move(later);
            return;
        }
        append_varint(gaps, later.first - last);
        gaps += later.gaps;
        last = later.last;
        count += later.count;
    }
};

// Posting lists by trigram key: open addressing over the keys, the lists in a vector beside.
class posting_map {
public:
    posting_map() : slots_(1u << 12, empty) {}

    posting_list& operator[](std::uint32_t key)
    {
        std::size_t at = find(key);
        if (slots_[at] == empty) {
            if ((lists_.size() + 1) * 2 > slots_.size()) {
                grow();
                at = find(key);
            }
            slots_[at] = static_cast<std::uint32_t>(lists_.size());
            lists_.emplace_back(key, posting_list{});
        }
        return lists_[slots_[at]].second;
    }

    std::vector<std::pair<std::uint32_t, posting_list>>& lists() { return lists_; }
    const std::vector<std::pair<std::uint32_t, posting_list>>& lists() const { return lists_; }

private:
    static constexpr std::uint32_t empty = 0xFFFFFFFFu;

    std::size_t find(std::uint32_t key) const
    {
        const std::size_t mask = slots_.size() - 1;
        std::size_t at = (key * 0x9E3779B1u) & mask;
        while (slots_[at] != empty && lists_[slots_[at]].first != key)
            at = (at + 1) & mask;
        return at;
    }

    void grow()
    {
        slots_.assign(slots_.size() * 2, empty);
        for (std::size_t i = 0; i < lists_.size(); ++i)
            slots_[find(lists_[i].first)] = static_cast<std::uint32_t>(i);
    }

    std::vector<std::uint32_t> slots_; // index into lists_, or empty
    std::vector<std::pair<std::uint32_t, posting_list>> lists_;
};

// The distinct trigrams of folded text, none holding a line feed (no word and no literal of a
// keyword spans lines).
class trigram_collector {
public:
    trigram_collector() : seen_(std::size_t{1} << 19, 0) {}

    void collect(std::string_view folded, bool meta, std::vector<std::uint32_t>& keys)
    {
        for (std::size_t i = 0; i + 3 <= folded.size(); ++i) {
            const auto a = static_cast<unsigned char>(folded[i]);
            const auto b = static_cast<unsigned char>(folded[i + 1]);
            const auto c = static_cast<unsigned char>(folded[i + 2]);
            if (a == '\n' || b == '\n' || c == '\n')
                continue;
            const std::uint32_t key = trigram_key(a, b, c, meta);
            const std::uint32_t slot = key >> 1 | (meta ? 1u << 24 : 0u);
            std::uint64_t& word = seen_[slot >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
            if (word & bit)
                continue;
            word |= bit;
            keys.push_back(key);
        }
    }

    void clear(const std::vector<std::uint32_t>& keys)
    {
        for (const std::uint32_t key : keys) {
            const std::uint32_t slot = key >> 1 | ((key & 1u) ? 1u << 24 : 0u);
            seen_[slot >> 6] = 0;
        }
    }

private:
    std::vector<std::uint64_t> seen_; // one bit per trigram and kind
};

std::string file_title(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() >= 3 && name.compare(name.size() - 3, 3, ".md") == 0)
        name.resize(name.size() - 3);
    return name;
}

// What a query checks titles and tags against: the title, then each tag, a line each.
std::string meta_text(const search_index_post& post)
{
    std::string text = file_title(post.path);
    for (const std::string& tag : post.tags) {
        text += '\n';
        text += tag;
    }
    return text;
}

// A catalogue field with the bytes that would break its line written %XX.
std::string escape_field(std::string_view field)
{
    std::string out;
    for (const char c : field) {
        if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
            static const char digits[] = "0123456789ABCDEF";
            out += '%';
            out += digits[static_cast<unsigned char>(c) >> 4];
            out += digits[static_cast<unsigned char>(c) & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescape_field(std::string_view field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size()) {
            out += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string hex64(std::uint64_t value)
{
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
    return out;
}

// One catalogue line: the content hash, the path, the tags, separated by tabs.
std::string catalogue_line(std::uint64_t hash, const search_index_post& post)
{
    std::string line = hex64(hash);
    line += '\t';
    line += escape_field(post.path);
    for (const std::string& tag : post.tags) {
        line += '\t';
        line += escape_field(tag);
    }
    line += '\n';
    return line;
}

std::string base_folder(int generation)
{
    std::string name = "b";
    name += std::to_string(generation);
    return name;
}

// A post of the base as the last run indexed it.
struct known_post {
    std::uint64_t hash = 0;
    std::uint32_t base_id = 0;
};

struct previous_index {
    int generation = 0;
    std::uint32_t base_posts = 0;
    unsigned shard_bits = 0;
    std::uint64_t base_bytes = 0;
    std::string delta_name;
    std::unordered_map<std::string, known_post> posts;
};

std::optional<std::string> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The number after "KEY": in the manifest, or -1.
long long manifest_number(const std::string& manifest, const std::string& key)
{
    const std::size_t at = manifest.find("\"" + key + "\":");
    if (at == std::string::npos)
        return -1;
    return std::strtoll(manifest.c_str() + at + key.size() + 3, nullptr, 10);
}

std::string manifest_string(const std::string& manifest, const std::string& key)
{
    const std::size_t at = manifest.find("\"" + key + "\":\"");
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + key.size() + 4;
    return manifest.substr(from, manifest.find('"', from) - from);
}

void read_catalogue_lines(const std::string& text, const std::function<void(std::uint64_t, std::string)>& take)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        const std::size_t tab = line.find('\t');
        if (tab == 16) {
            const std::size_t next = line.find('\t', tab + 1);
            const std::string_view path = line.substr(tab + 1, next == std::string_view::npos ? std::string_view::npos : next - tab - 1);
            take(std::stoull(std::string(line.substr(0, 16)), nullptr, 16), unescape_field(path));
        }
        start = end + 1;
    }
}

std::uint32_t read_u32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

// The last run's index, when it is one this code wrote and it reads back whole.
std::optional<previous_index> read_previous(const fs::path& dir)
{
    const auto manifest = read_file(dir / "manifest.json");
    if (!manifest || manifest_number(*manifest, "format") != format_version)
        return std::nullopt;
    previous_index previous;
    previous.generation = static_cast<int>(manifest_number(*manifest, "generation"));
    previous.base_posts = static_cast<std::uint32_t>(manifest_number(*manifest, "basePosts"));
    previous.shard_bits = static_cast<unsigned>(manifest_number(*manifest, "shardBits"));
    previous.base_bytes = static_cast<std::uint64_t>(manifest_number(*manifest, "baseBytes"));
    previous.delta_name = manifest_string(*manifest, "delta");
    const fs::path base = dir / base_folder(previous.generation);
    std::uint32_t id = 0;
    for (std::uint32_t chunk = 0; chunk * search_chunk_posts < previous.base_posts; ++chunk) {
        const auto text = read_file(base / "c" / (std::to_string(chunk) + ".txt"));
        if (!text)
            return std::nullopt;
        read_catalogue_lines(*text, [&](std::uint64_t hash, std::string path) {
            previous.posts[path] = known_post{hash, id++};
        });
    }
    if (id != previous.base_posts)
        return std::nullopt;
    if (!previous.delta_name.empty()) {
        const auto delta = read_file(dir / previous.delta_name);
        if (!delta || delta->size() < 12 || delta->compare(0, 4, "MDD1") != 0)
            return std::nullopt;
        const std::uint32_t entries = read_u32(*delta, 8);
        std::size_t at = 12;
        for (std::uint32_t e = 0; e < entries; ++e) {
            if (at + 12 > delta->size())
                return std::nullopt;
            const std::uint32_t length = read_u32(*delta, at + 8);
            if (at + 12 + length > delta->size())
                return std::nullopt;
            // A delta post is written again by every run, as fresh; only the base's are kept.
            at += 12 + length;
        }
    }
    return previous;
}

// What the trigram pass gives for the posts [first, first + count): their posting lists (ids
// from `first_id` on), hashes and catalogue lines.
struct indexed_range {
    posting_map lists;
    std::vector<std::uint64_t> hashes;
};

void index_posts(const std::vector<const search_index_post*>& posts, std::size_t begin, std::size_t end,
                 std::uint32_t first_id, const post_text_reader& read, indexed_range& out)
{
    trigram_collector collector;
    std::vector<std::uint32_t> keys;
    std::string text;
    std::string folded;
    for (std::size_t i = begin; i < end; ++i) {
        text.clear();
        if (!read(posts[i]->path, text))
            text.clear();
        out.hashes.push_back(content_hash(text));
        keys.clear();
        fold_case_into(text, folded);
        collector.collect(folded, false, keys);
        fold_case_into(meta_text(*posts[i]), folded);
        collector.collect(folded, true, keys);
        const auto id = static_cast<std::uint32_t>(first_id + (i - begin));
        for (const std::uint32_t key : keys)
            out.lists[key].add(id);
        collector.clear(keys);
    }
}

// The trigram pass over `posts` on `threads` threads, the lists merged in id order.
indexed_range index_all(const std::vector<const search_index_post*>& posts, std::uint32_t first_id,
                        const post_text_reader& read, std::size_t threads)
{
    const std::size_t parts = std::max<std::size_t>(1, std::min(threads, posts.size() / 64 + 1));
    std::vector<indexed_range> ranges(parts);
    std::vector<std::thread> workers;
    for (std::size_t p = 0; p < parts; ++p) {
        const std::size_t begin = posts.size() * p / parts;
        const std::size_t end = posts.size() * (p + 1) / parts;
        workers.emplace_back([&, p, begin, end] {
            index_posts(posts, begin, end, static_cast<std::uint32_t>(first_id + begin), read, ranges[p]);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    indexed_range all = std::move(ranges[0]);
    for (std::size_t p = 1; p < parts; ++p) {
        for (auto& [key, list] : ranges[p].lists.lists())
            all.lists[key].append(std::move(list));
        all.hashes.insert(all.hashes.end(), ranges[p].hashes.begin(), ranges[p].hashes.end());
        ranges[p] = {};
    }
    return all;
}

// One list as stored: gaps (the first id as the first gap) or, when smaller, a bitmap of
// `universe` bits (0: gaps only). The high bit of the stored length marks a bitmap.
std::pair<std::string, bool> encode_list(const posting_list& list, std::uint32_t universe)
{
    std::string gaps;
    append_varint(gaps, list.first);
    gaps += list.gaps;
    const std::size_t bitmap_size = (universe + 7) / 8;
    if (universe == 0 || gaps.size() <= bitmap_size)
        return {std::move(gaps), false};
    std::string bitmap(bitmap_size, '\0');
    std::uint32_t id = 0;
    std::size_t at = 0;
    for (std::uint32_t n = 0; n < list.count; ++n) {
        std::uint32_t gap = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(gaps[at++]);
            gap |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80))
                break;
        }
        id = n == 0 ? gap : id + gap;
        bitmap[id >> 3] = static_cast<char>(bitmap[id >> 3] | (1 << (id & 7)));
    }
    return {std::move(bitmap), true};
}

// A table of lists: "MDT1", their number, a row (key, count, length) each, then the lists.
std::string list_table(const std::vector<std::pair<std::uint32_t, const posting_list*>>& lists, std::uint32_t universe)
{
    std::string head = "MDT1";
    append_u32(head, static_cast<std::uint32_t>(lists.size()));
    std::string data;
    for (const auto& [key, list] : lists) {
        auto [bytes, bitmap] = encode_list(*list, universe);
        append_u32(head, key);
        append_u32(head, list->count);
        append_u32(head, static_cast<std::uint32_t>(bytes.size()) | (bitmap ? 0x80000000u : 0u));
        data += bytes;
    }
    return head + data;
}

std::uint64_t encoded_size(const posting_list& list, std::uint32_t universe)
{
    std::string first;
    append_varint(first, list.first);
    const std::uint64_t gaps = first.size() + list.gaps.size();
    return 12 + (universe == 0 ? gaps : std::min<std::uint64_t>(gaps, (universe + 7) / 8));
}

class piece_writer {
public:
    explicit piece_writer(search_index_summary& summary) : summary_(summary) {}

    void write(const fs::path& path, const std::string& bytes)
    {
        summary_.index_bytes += bytes.size();
        const auto old = read_file(path);
        if (old && *old == bytes)
            return;
        summary_.written_bytes += bytes.size();
        ++summary_.written_pieces;
        if (!write_whole_output(path.string(), bytes))
            summary_.ok = false;
    }

private:
    search_index_summary& summary_;
};

bool make_folder(const fs::path& path)
{
    std::error_code error;
    fs::create_directories(path, error);
    return !error && fs::is_directory(fs::symlink_status(path));
}

struct base_result {
    std::uint64_t bytes = 0;
    unsigned shard_bits = 0;
};

// A new base of every post: shards and catalogue in folder b<generation>.
base_result write_base(const std::vector<search_index_post>& posts, const post_text_reader& read,
                       const fs::path& folder, std::size_t threads, piece_writer& writer, search_index_summary& summary)
{
    std::vector<const search_index_post*> order;
    for (const search_index_post& post : posts)
        order.push_back(&post);
    indexed_range all = index_all(order, 0, read, threads);
    const auto universe = static_cast<std::uint32_t>(posts.size());
    std::uint64_t total = 0;
    for (const auto& [key, list] : all.lists.lists())
        total += encoded_size(list, universe);
    unsigned bits = 0;
    while (bits < max_shard_bits && (total >> bits) > shard_target_bytes)
        ++bits;
    std::vector<std::vector<std::pair<std::uint32_t, const posting_list*>>> shards(std::size_t{1} << bits);
    for (const auto& [key, list] : all.lists.lists())
        shards[shard_of(key, bits)].emplace_back(key, &list);
    if (!make_folder(folder / "t") || !make_folder(folder / "c")) {
        summary.ok = false;
        return {};
    }
    const std::uint64_t before = summary.index_bytes;
    for (std::size_t s = 0; s < shards.size(); ++s) {
        std::sort(shards[s].begin(), shards[s].end());
        writer.write(folder / "t" / (std::to_string(s) + ".bin"), list_table(shards[s], universe));
    }
    for (std::size_t chunk = 0; chunk * search_chunk_posts < posts.size(); ++chunk) {
        std::string text;
        for (std::size_t i = chunk * search_chunk_posts; i < std::min(posts.size(), (chunk + 1) * search_chunk_posts); ++i)
            text += catalogue_line(all.hashes[i], posts[i]);
        writer.write(folder / "c" / (std::to_string(chunk) + ".txt"), text);
    }
    return {summary.index_bytes - before, bits};
}

struct delta_piece {
    std::string bytes;
    bool empty = true; // no post added, changed or gone: no delta at all
};

// The delta against `previous`, or nothing when the base must be built again.
std::optional<delta_piece> make_delta(const std::vector<search_index_post>& posts, const post_text_reader& read,
                                      const previous_index& previous, std::size_t threads, std::size_t& delta_posts)
{
    std::vector<std::uint64_t> hashes(posts.size());
    std::vector<bool> kept_base(previous.base_posts, false);
    std::vector<const search_index_post*> fresh;
    std::vector<std::int32_t> anchors;
    std::vector<std::uint64_t> fresh_hashes;
    std::int64_t last_base = -1;
    std::string text;
    for (const search_index_post& post : posts) {
        text.clear();
        if (!read(post.path, text))
            text.clear();
        const std::uint64_t hash = content_hash(text);
        const auto known = previous.posts.find(post.path);
        if (known != previous.posts.end() && known->second.hash == hash) {
            const std::uint32_t id = known->second.base_id;
            // The old posts must keep their order among themselves.
            if (static_cast<std::int64_t>(id) <= last_base)
                return std::nullopt;
            last_base = id;
            kept_base[id] = true;
            continue;
        }
        fresh.push_back(&post);
        anchors.push_back(static_cast<std::int32_t>(last_base));
        fresh_hashes.push_back(hash);
    }
    delta_posts = fresh.size();
    indexed_range added = index_all(fresh, previous.base_posts, read, threads);
    std::string delta = "MDD1";
    append_u32(delta, previous.base_posts);
    append_u32(delta, static_cast<std::uint32_t>(fresh.size()));
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const std::string line = catalogue_line(fresh_hashes[i], *fresh[i]);
        append_u32(delta, static_cast<std::uint32_t>(previous.base_posts + i));
        append_u32(delta, static_cast<std::uint32_t>(anchors[i]));
        append_u32(delta, static_cast<std::uint32_t>(line.size()));
        delta += line;
    }
    std::string dead;
    std::uint32_t dead_count = 0;
    for (std::uint32_t id = 0; id < previous.base_posts; ++id)
        if (!kept_base[id]) {
            append_u32(dead, id);
            ++dead_count;
        }
    append_u32(delta, dead_count);
    delta += dead;
    std::vector<std::pair<std::uint32_t, const posting_list*>> lists;
    for (const auto& [key, list] : added.lists.lists())
        lists.emplace_back(key, &list);
    std::sort(lists.begin(), lists.end());
    // Gaps only: the delta's ids start at the base's count, so a bitmap would not pay.
    delta += list_table(lists, 0);
    if (delta.size() > std::max(delta_floor_bytes, previous.base_bytes / delta_share_divisor))
        return std::nullopt;
    return delta_piece{std::move(delta), fresh.empty() && dead_count == 0};
}

std::string manifest_text(int generation, std::uint32_t base_posts, unsigned shard_bits, std::uint64_t base_bytes,
                          const std::string& delta_name, std::size_t posts)
{
    std::ostringstream out;
    out << "{\"format\":" << format_version << ",\"generation\":" << generation << ",\"basePosts\":" << base_posts
        << ",\"shardBits\":" << shard_bits << ",\"chunkPosts\":" << search_chunk_posts << ",\"baseBytes\":" << base_bytes
        << ",\"delta\":\"" << delta_name << "\",\"posts\":" << posts << "}\n";
    return out.str();
}

void remove_folder(const fs::path& path)
{
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error)))
        fs::remove_all(path, error);
}

} // namespace

search_index_summary write_static_search_index(const std::vector<search_index_post>& posts,
                                               const post_text_reader& read, const std::string& index_dir,
                                               std::size_t threads)
{
    search_index_summary summary;
    summary.posts = posts.size();
    const fs::path dir(index_dir);
    if (!make_folder(dir)) {
        summary.ok = false;
        return summary;
    }
    piece_writer writer(summary);
    const std::optional<previous_index> previous = read_previous(dir);
    std::optional<delta_piece> delta;
    if (previous)
        delta = make_delta(posts, read, *previous, threads, summary.delta_posts);
    if (delta) {
        const std::string name = delta->empty ? std::string() : "delta-" + hex64(content_hash(delta->bytes)) + ".bin";
        summary.index_bytes += previous->base_bytes;
        if (!name.empty())
            writer.write(dir / name, delta->bytes);
        writer.write(dir / "manifest.json", manifest_text(previous->generation, previous->base_posts, previous->shard_bits,
                                                          previous->base_bytes, name, posts.size()));
        if (summary.ok && !previous->delta_name.empty() && previous->delta_name != name)
            fs::remove(dir / previous->delta_name);
        return summary;
    }
    summary.rebuilt = true;
    summary.delta_posts = 0;
    const int generation = previous ? previous->generation + 1 : 1;
    const fs::path base = dir / base_folder(generation);
    remove_folder(base);
    const base_result built = write_base(posts, read, base, threads, writer, summary);
    if (!summary.ok)
        return summary;
    writer.write(dir / "manifest.json", manifest_text(generation, static_cast<std::uint32_t>(posts.size()), built.shard_bits,
                                                      built.bytes, "", posts.size()));
    if (summary.ok && previous) {
        remove_folder(dir / base_folder(previous->generation));
        if (!previous->delta_name.empty())
            fs::remove(dir / previous->delta_name);
    }
    return summary;
}
