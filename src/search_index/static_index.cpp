// Builds the static search index (layout in static_index.hpp): the trigrams of the folded posts
// counted in chunks of posts on several threads, each trigram's list joined from the chunks in
// id order and written as LEB128 gaps or as a bitmap, whichever is smaller; then, on later runs,
// only the delta against the base. A base's chunks wait in a scratch file until they are joined
// (see the spill below), so the build holds no list of the whole site.
#include "search_index/static_index.hpp"

#include "io/file.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "io/work_pool.hpp"
#include "search_index/case_fold.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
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

// ---- The trigram pass ----
//
// Posts are taken in chunks of consecutive ids, a chunk on one thread at a time. Within a chunk
// each trigram key gets a local list number at its first sight (a flat table over all keys); a
// block of 64 posts sets, per list, one bit a post in a 64-bit word, so a trigram met many times
// in a post costs an OR and no set of its own. At the end of the chunk each list's words become
// LEB128 gaps, a list at a time. The chunks' lists are joined in id order when they are written
// (a base's read back from its spill).

constexpr std::size_t posts_per_block = 64;
constexpr std::size_t posts_per_chunk = 32 * posts_per_block;
constexpr std::uint32_t key_space = 1u << 25; // 24 bits of trigram and the kind

// std::popcount without a processor's instruction for it (the package is built for any x86-64)
// is a call into the compiler's library.
std::uint32_t bit_count(std::uint64_t word)
{
    word -= (word >> 1) & 0x5555555555555555ull;
    word = (word & 0x3333333333333333ull) + ((word >> 2) & 0x3333333333333333ull);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<std::uint32_t>((word * 0x0101010101010101ull) >> 56);
}

// Four bytes read from memory as a number whose highest byte is the first, on a processor of
// either byte order.
std::uint32_t to_big_endian(std::uint32_t value)
{
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(value);
    else
        return value;
}

unsigned varint_size(std::uint32_t value)
{
    return value < (1u << 7) ? 1 : value < (1u << 14) ? 2 : value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
}

// A number for each trigram key, 0 until set, in pages of 256 keys (those that share all but
// their last byte, as the chunk indexer makes them: a trigram's first two bytes): a text touches a few thousand pages, and a page is allocated (and zeroed) at its first
// sight. (A zeroed allocation of the whole key space costs less to make, but the first write to
// each page of it then stops every thread of the process for a TLB flush.)
class key_table {
public:
    key_table() : pages_(key_space / page_size, 0) {}

    std::uint32_t& operator[](std::uint32_t key)
    {
        std::uint32_t& page = pages_[key / page_size];
        if (page == 0) {
            slots_.resize(slots_.size() + page_size, 0);
            page = static_cast<std::uint32_t>(slots_.size() / page_size);
        }
        return slots_[(page - 1) * page_size + key % page_size];
    }

private:
    static constexpr std::uint32_t page_size = 256;

    std::vector<std::uint32_t> pages_; // key / page_size -> 1 + its page in slots_, or 0
    std::vector<std::uint32_t> slots_;
};

// One trigram's posts within one chunk: its first and last id, and the gaps after the first.
// A trigram held by many of the chunk's posts keeps its words instead (one bit a post, a word
// per block of 64 from `base`): most (trigram, post) pairs are of such trigrams, and a list
// stored as a bitmap then takes their words as they are.
struct chunk_part {
    std::uint32_t key;
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t count;
    std::size_t offset; // of the gaps in chunk_lists::gaps, or of the words in chunk_lists::words
    std::size_t length; // of the gaps (for a part kept as words: of the gaps it would take)
    std::uint32_t base = 0;   // a part kept as words: the id of bit 0 of its first word
    std::uint32_t blocks = 0; // a part kept as words: how many words, else 0
};

struct chunk_lists {
    // Allocated for the most the gaps may take and left as it is: pages never written cost nothing.
    std::unique_ptr<char[]> gaps;
    std::vector<std::uint64_t> words;
    std::vector<chunk_part> parts;
};

// What one thread keeps from chunk to chunk.
class chunk_indexer {
public:
    // Counts post `post` of the block (0..63) as holding every trigram of `folded` of the kind.
    // A first loop keeps each trigram's first sight in the text (a bit per key, the bits of one
    // two-byte prefix in 32 bytes, so they stay in cache); only those then look up their list.
    // The text is taken a line at a time, as no trigram holds a line feed, and each key is read
    // from the bytes where it starts rather than shifted in from the one before, so that
    // neither a line count nor the last key holds up the next.
    void add(std::string_view folded, bool meta, unsigned post)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(folded.data());
        if (fresh_.size() < folded.size())
            fresh_.resize(std::max(folded.size(), 2 * fresh_.size()));
        std::uint32_t* fresh = fresh_.data();
        std::uint64_t* seen = seen_.data();
        const std::uint32_t kind = meta ? 1u << 24 : 0u;
        std::size_t found = 0;
        const auto note = [&](std::uint32_t key) {
            std::uint64_t& word = seen[key >> 6];
            const std::uint64_t bit = std::uint64_t{1} << (key & 63);
            fresh[found] = key;
            found += (word & bit) == 0 ? 1 : 0;
            word |= bit;
        };
        const unsigned char* line = bytes;
        const unsigned char* const end = bytes + folded.size();
        while (line < end) {
            const auto* feed = static_cast<const unsigned char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
            if (feed == nullptr)
                feed = end;
            if (feed - line >= 3) {
                // Four bytes read at each start but the last, which may be the text's end.
                const unsigned char* const last = feed - 3;
                for (const unsigned char* at = line; at < last; ++at) {
                    std::uint32_t four;
                    std::memcpy(&four, at, 4);
                    note((to_big_endian(four) >> 8) | kind);
                }
                note((std::uint32_t{last[0]} << 16 | std::uint32_t{last[1]} << 8 | last[2]) | kind);
            }
            line = feed + 1;
        }
        const std::uint64_t bit = std::uint64_t{1} << post;
        for (std::size_t f = 0; f < found; ++f) {
            const std::uint32_t key = fresh[f];
            seen[key >> 6] = 0;
            std::uint32_t& list = lists_of_[key];
            if (list == 0)
                list = open_list(key);
            words_[list - 1] |= bit;
        }
    }

    void end_block()
    {
        if (rows_.size() <= blocks_)
            rows_.emplace_back();
        rows_[blocks_].assign(words_.begin(), words_.end());
        std::fill(words_.begin(), words_.end(), 0);
        ++blocks_;
    }

    // The chunk's lists, its first post having id `first_id`; then ready for the next chunk.
    void finish(std::uint32_t first_id, chunk_lists& out)
    {
        // A gap within a chunk is below 2^14: two bytes at most.
        static_assert(posts_per_chunk <= (1u << 14));
        counts_.assign(keys_.size(), 0);
        for (std::size_t block = 0; block < blocks_; ++block) {
            const std::vector<std::uint64_t>& row = rows_[block];
            for (std::size_t list = 0; list < row.size(); ++list)
                counts_[list] += bit_count(row[list]);
        }
        std::size_t posts_held = 0;
        for (const std::uint32_t count : counts_)
            posts_held += kept_as_words(count) ? 0 : count;
        std::size_t word_lists = 0;
        for (const std::uint32_t count : counts_)
            word_lists += kept_as_words(count) ? 1 : 0;
        out.words.reserve(word_lists * blocks_);
        out.gaps.reset(new char[2 * posts_held]);
        char* const start = out.gaps.get();
        char* at = start;
        out.parts.reserve(keys_.size());
        for (std::size_t list = 0; list < keys_.size(); ++list) {
            // The index's keys: the trigram, then the kind.
            const std::uint32_t key = (keys_[list] & 0xFFFFFFu) << 1 | keys_[list] >> 24;
            const auto word_of = [&](std::size_t block) {
                const std::vector<std::uint64_t>& row = rows_[block];
                return list < row.size() ? row[list] : std::uint64_t{0};
            };
            chunk_part part{key, 0, 0, 0, static_cast<std::size_t>(at - start), 0};
            if (kept_as_words(counts_[list])) {
                keep_words(first_id, word_of, part, out);
            } else {
                for (std::size_t block = 0; block < blocks_; ++block) {
                    std::uint64_t word = word_of(block);
                    const auto base = static_cast<std::uint32_t>(first_id + block * posts_per_block);
                    while (word != 0) {
                        const std::uint32_t id = base + static_cast<std::uint32_t>(std::countr_zero(word));
                        word &= word - 1;
                        if (part.count++ == 0) {
                            part.first = id;
                        } else {
                            const std::uint32_t gap = id - part.last;
                            if (gap < 0x80) {
                                *at++ = static_cast<char>(gap);
                            } else {
                                *at++ = static_cast<char>((gap & 0x7F) | 0x80);
                                *at++ = static_cast<char>(gap >> 7);
                            }
                        }
                        part.last = id;
                    }
                }
                part.length = static_cast<std::size_t>(at - start) - part.offset;
            }
            out.parts.push_back(part);
            lists_of_[keys_[list]] = 0;
        }
        keys_.clear();
        words_.clear();
        blocks_ = 0;
    }

private:
    bool kept_as_words(std::uint32_t count) const { return count >= 8 * blocks_; }

    // The part as its words, with the length its gaps would take: within a word a gap is below
    // 64 (one byte); only a word's first post may be further from the one before.
    template <class Words>
    void keep_words(std::uint32_t first_id, const Words& word_of, chunk_part& part, chunk_lists& out) const
    {
        part.offset = out.words.size();
        part.base = first_id;
        part.blocks = static_cast<std::uint32_t>(blocks_);
        for (std::size_t block = 0; block < blocks_; ++block) {
            const std::uint64_t word = word_of(block);
            out.words.push_back(word);
            if (word == 0)
                continue;
            const auto base = static_cast<std::uint32_t>(first_id + block * posts_per_block);
            const std::uint32_t lowest = base + static_cast<std::uint32_t>(std::countr_zero(word));
            const std::uint32_t held = bit_count(word);
            if (part.count == 0)
                part.first = lowest;
            else
                part.length += varint_size(lowest - part.last);
            part.length += held - 1;
            part.count += held;
            part.last = base + 63 - static_cast<std::uint32_t>(std::countl_zero(word));
        }
    }

    std::uint32_t open_list(std::uint32_t key)
    {
        keys_.push_back(key);
        words_.push_back(0);
        return static_cast<std::uint32_t>(keys_.size());
    }

    // Keys here are the kind, then the trigram.
    std::vector<std::uint64_t> seen_ = std::vector<std::uint64_t>(key_space / 64, 0); // first sights in a text
    std::vector<std::uint32_t> fresh_;  // the keys first seen in the text
    key_table lists_of_;               // key -> 1 + its list number in the chunk, or 0
    std::vector<std::uint32_t> keys_;  // list number -> key
    std::vector<std::uint64_t> words_; // list number -> the block's posts holding it
    std::vector<std::vector<std::uint64_t>> rows_; // the chunk's finished blocks
    std::vector<std::uint32_t> counts_;            // list number -> posts of the chunk holding it
    std::size_t blocks_ = 0;
};

// What a thread of the pass reuses: the indexer, and the buffers a post is read and folded into.
struct pass_scratch {
    chunk_indexer indexer;
    std::string text;
    std::unique_ptr<char[]> folded;
    std::size_t folded_capacity = 0;

    std::string_view fold(std::string_view bytes)
    {
        const std::size_t needed = max_folded_size(bytes.size());
        if (needed > folded_capacity) {
            folded_capacity = std::max(needed, 2 * folded_capacity);
            folded = std::make_unique<char[]>(folded_capacity);
        }
        return std::string_view(folded.get(), fold_case_to(bytes, folded.get()));
    }
};

// Hands scratch to the tasks of a pass, one each at a time.
class scratch_shelf {
public:
    std::unique_ptr<pass_scratch> take()
    {
        const std::lock_guard guard(lock_);
        if (kept_.empty())
            return std::make_unique<pass_scratch>();
        std::unique_ptr<pass_scratch> scratch = std::move(kept_.back());
        kept_.pop_back();
        return scratch;
    }
    void put_back(std::unique_ptr<pass_scratch> scratch)
    {
        const std::lock_guard guard(lock_);
        kept_.push_back(std::move(scratch));
    }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<pass_scratch>> kept_;
};

// Takes a chunk's lists as the chunk ends, on the chunk's thread; false stops the pass (the
// chunks not yet begun are passed over).
using chunk_sink = std::function<bool(std::size_t chunk, chunk_lists& lists)>;

std::size_t chunk_count(std::size_t posts)
{
    return (posts + posts_per_chunk - 1) / posts_per_chunk;
}

// A pass over some posts (`which`, in walk order, or every post when empty): each read with
// `load`, its content hash noted in `hashes` (by post index) and, when `take` is given, its
// trigrams counted under id first_id + its place in the pass, each chunk's lists handed to
// `take`. False when `take` stopped it.
bool run_pass(std::vector<search_index_post>& posts, const std::vector<std::size_t>& which, std::uint32_t first_id,
              const post_text_reader& load, std::vector<std::uint64_t>& hashes, const chunk_sink* take,
              std::size_t threads)
{
    const std::size_t count = which.empty() ? posts.size() : which.size();
    const std::size_t chunks = chunk_count(count);
    std::atomic<bool> stopped = false;
    scratch_shelf shelf;
    work_pool pool(std::max<std::size_t>(1, std::min(threads, chunks)), descriptor_tables::one_per_thread);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        pool.submit([&, chunk] {
            if (stopped.load(std::memory_order_relaxed))
                return;
            std::unique_ptr<pass_scratch> scratch = shelf.take();
            const std::size_t begin = chunk * posts_per_chunk;
            const std::size_t end = std::min(count, begin + posts_per_chunk);
            for (std::size_t at = begin; at < end; ++at) {
                const std::size_t i = which.empty() ? at : which[at];
                search_index_post& post = posts[i];
                if (!load(post, scratch->text))
                    scratch->text.clear();
                hashes[i] = content_hash(scratch->text);
                if (take == nullptr)
                    continue;
                const auto in_block = static_cast<unsigned>((at - begin) % posts_per_block);
                scratch->indexer.add(scratch->fold(scratch->text), false, in_block);
                scratch->indexer.add(scratch->fold(meta_text(post)), true, in_block);
                if (in_block == posts_per_block - 1 || at + 1 == end)
                    scratch->indexer.end_block();
            }
            if (take != nullptr) {
                chunk_lists lists;
                scratch->indexer.finish(static_cast<std::uint32_t>(first_id + begin), lists);
                if (!(*take)(chunk, lists))
                    stopped = true;
            }
            shelf.put_back(std::move(scratch));
        });
    }
    pool.wait();
    return !stopped;
}

// A part and where its posts are (neither, when only its counts were read back).
struct part_ref {
    const chunk_part* part;
    const char* gaps;           // a part of gaps: its gaps
    const std::uint64_t* words; // a part kept as words: its words
};

// Trigrams' parts, added chunk by chunk in id order; once joined, the keys in order, and
// keys[k]'s parts, in id order, are refs[starts[k]..starts[k + 1]).
struct joined_lists {
    std::vector<part_ref> refs;
    std::vector<std::uint32_t> keys;
    std::vector<std::size_t> starts;

    void add(const chunk_lists& chunk)
    {
        for (const chunk_part& part : chunk.parts)
            refs.push_back(part.blocks == 0 ? part_ref{&part, chunk.gaps.get() + part.offset, nullptr}
                                            : part_ref{&part, nullptr, chunk.words.data() + part.offset});
    }

    // A stable sort: a key's parts stay in the order they were added.
    void join()
    {
        std::stable_sort(refs.begin(), refs.end(), [](const part_ref& a, const part_ref& b) { return a.part->key < b.part->key; });
        keys.clear();
        starts.clear();
        for (std::size_t r = 0; r < refs.size(); ++r) {
            if (r == 0 || refs[r].part->key != keys.back()) {
                keys.push_back(refs[r].part->key);
                starts.push_back(r);
            }
        }
        starts.push_back(refs.size());
    }
};

// One trigram's list as its parts give it, with its size as gaps (the first id as the first gap).
struct list_view {
    std::uint32_t key = 0;
    std::span<const part_ref> parts;
    std::uint32_t count = 0;
    std::uint64_t gap_bytes = 0;
};

list_view view_of(const joined_lists& all, std::size_t k)
{
    list_view view;
    view.key = all.keys[k];
    view.parts = std::span<const part_ref>(all.refs.data() + all.starts[k], all.starts[k + 1] - all.starts[k]);
    std::uint32_t last = 0;
    for (const part_ref& ref : view.parts) {
        view.count += ref.part->count;
        view.gap_bytes += varint_size(ref.part->first - last) + ref.part->length;
        last = ref.part->last;
    }
    return view;
}

// Whether the list is stored as a bitmap of `universe` bits: when that is smaller than its gaps
// (0: gaps only).
bool stored_as_bitmap(const list_view& list, std::uint32_t universe)
{
    return universe != 0 && list.gap_bytes > (universe + 7) / 8;
}

std::uint64_t encoded_size(const list_view& list, std::uint32_t universe)
{
    return 12 + (stored_as_bitmap(list, universe) ? (universe + 7) / 8 : list.gap_bytes);
}

std::uint32_t read_varint(const char*& at)
{
    std::uint32_t value = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return value;
    }
}

// Calls take(id) for each post of a part after its first, in order.
template <class Take>
void each_later_post(const part_ref& ref, const Take& take)
{
    const chunk_part& part = *ref.part;
    if (part.blocks == 0) {
        std::uint32_t id = part.first;
        const char* gaps = ref.gaps;
        const char* const end = gaps + part.length;
        while (gaps < end)
            take(id += read_varint(gaps));
        return;
    }
    for (std::uint32_t block = 0; block < part.blocks; ++block) {
        std::uint64_t word = ref.words[block];
        const std::uint32_t base = part.base + block * static_cast<std::uint32_t>(posts_per_block);
        while (word != 0) {
            const std::uint32_t id = base + static_cast<std::uint32_t>(std::countr_zero(word));
            word &= word - 1;
            if (id != part.first)
                take(id);
        }
    }
}

// Appends the list as stored: the gaps joined, or the bitmap (bit id % 8 of byte id / 8).
void append_list(std::string& out, const list_view& list, std::uint32_t universe)
{
    if (!stored_as_bitmap(list, universe)) {
        std::uint32_t last = 0;
        for (const part_ref& ref : list.parts) {
            append_varint(out, ref.part->first - last);
            if (ref.part->blocks == 0) {
                out.append(ref.gaps, ref.part->length);
            } else {
                std::uint32_t previous = ref.part->first;
                each_later_post(ref, [&](std::uint32_t id) {
                    append_varint(out, id - previous);
                    previous = id;
                });
            }
            last = ref.part->last;
        }
        return;
    }
    const std::size_t at = out.size();
    const std::size_t size = (universe + 7) / 8;
    out.resize(at + size, '\0');
    char* bitmap = out.data() + at;
    const auto set = [bitmap](std::uint32_t id) { bitmap[id >> 3] = static_cast<char>(bitmap[id >> 3] | (1 << (id & 7))); };
    for (const part_ref& ref : list.parts) {
        const chunk_part& part = *ref.part;
        if (part.blocks != 0 && part.base % 8 == 0) {
            // Words of posts from a multiple of 8 lie in the bitmap's bytes as they are (little-endian).
            for (std::uint32_t block = 0; block < part.blocks; ++block) {
                const std::size_t byte = part.base / 8 + std::size_t{block} * 8;
                const std::uint64_t word = ref.words[block];
                for (std::size_t b = 0; b < 8 && byte + b < size; ++b)
                    bitmap[byte + b] = static_cast<char>(bitmap[byte + b] | static_cast<char>(word >> (8 * b)));
            }
            continue;
        }
        set(part.first);
        each_later_post(ref, set);
    }
}

// A table of lists, sorted by key: "MDT1", their number, a row (key, count, length) each, then
// the lists. The high bit of the stored length marks a bitmap.
std::string list_table(const std::vector<list_view>& lists, std::uint32_t universe)
{
    std::uint64_t size = 8;
    for (const list_view& list : lists)
        size += encoded_size(list, universe);
    std::string table;
    table.reserve(size);
    table = "MDT1";
    append_u32(table, static_cast<std::uint32_t>(lists.size()));
    for (const list_view& list : lists) {
        const bool bitmap = stored_as_bitmap(list, universe);
        append_u32(table, list.key);
        append_u32(table, list.count);
        append_u32(table, static_cast<std::uint32_t>(encoded_size(list, universe) - 12) | (bitmap ? 0x80000000u : 0u));
    }
    for (const list_view& list : lists)
        append_list(table, list, universe);
    return table;
}

class piece_writer {
public:
    explicit piece_writer(search_index_summary& summary) : summary_(summary) {}

    // May be called from several threads at once.
    void write(const fs::path& path, const std::string& bytes)
    {
        const auto old = read_file(path);
        const bool same = old && *old == bytes;
        const bool written = same || write_whole_output(path.string(), bytes);
        const std::lock_guard guard(lock_);
        summary_.index_bytes += bytes.size();
        if (same)
            return;
        summary_.written_bytes += bytes.size();
        ++summary_.written_pieces;
        if (!written)
            summary_.ok = false;
    }

    // A piece of a base folder this run made: the manifest names the folder only once every
    // piece is in, so the piece is written in place, with no temporary file to rename.
    void write_new(int folder_fd, const fs::path& folder, const std::string& name, const std::string& bytes)
    {
        // A name is added to a folder under the folder's lock, which the kernel's waiters spin
        // on while its holder runs: with every thread making pieces in one folder that spinning
        // costs more processor time than the pieces. Waiting here, they sleep.
        std::unique_lock creating(create_lock_);
        unique_fd fd(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        creating.unlock();
        const bool written = fd && write_fully(fd.get(), bytes.data(), bytes.size()) == 0 && fd.close() == 0;
        if (!written)
            report_write_failure((folder / name).string(), std::string("write failed: ") + std::strerror(errno));
        const std::lock_guard guard(lock_);
        summary_.index_bytes += bytes.size();
        summary_.written_bytes += bytes.size();
        ++summary_.written_pieces;
        if (!written)
            summary_.ok = false;
    }

private:
    std::mutex lock_;
    std::mutex create_lock_;
    search_index_summary& summary_;
};

unique_fd open_folder(const fs::path& path)
{
    return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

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

// Runs `task(i)` for i in [0, count) on `threads` threads.
void run_tasks(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& task)
{
    work_pool pool(std::max<std::size_t>(1, std::min(threads, count)), descriptor_tables::one_per_thread);
    for (std::size_t i = 0; i < count; ++i)
        pool.submit([&task, i] { task(i); });
    pool.wait();
}

// ---- The spill of a base's lists ----
//
// A base's lists are not held whole until its shards are written: each chunk's parts go, as the
// chunk ends, to a scratch file beside the index, in groups by the top bits of their trigram's
// shard hash (the top bits of a shard number at any shard bits, so a group lies in one shard or a
// shard is whole groups). Once every chunk is in, each group's parts are read back from every
// chunk, first their counts alone, for the base's size and so its shard bits, then whole, to be
// joined and written. A thread holds one group, or one shard of several groups, at a time.

// Where one group of one chunk lies in the file: its parts, their words, then their gaps, padded
// to 8 bytes. A part's offset is there of its words or gaps among the group's.
struct spilled_group {
    std::uint64_t offset = 0;
    std::uint32_t parts = 0;
    std::uint32_t words = 0;
};

// A group for about every 1,024 posts, so that a group holds about as much as 1,024 posts'
// lists whatever the site's size; but each group (or the few read back together) costs a read of
// every chunk, twice, so there are at most 2^11 of them.
constexpr unsigned max_group_bits = 11;
// At most this many groups are read back together: their lists are held at once.
constexpr std::size_t max_task_groups = 8;

unsigned group_bits_for(std::size_t posts)
{
    return std::min<unsigned>(max_group_bits, static_cast<unsigned>(std::bit_width(posts / 1024)));
}

class list_spill {
public:
    list_spill(unique_fd fd, unsigned group_bits, std::size_t chunks)
        : fd_(std::move(fd)), bits_(group_bits), groups_(std::size_t{1} << group_bits),
          places_(chunks * (groups_ + 1))
    {
    }

    unsigned group_bits() const { return bits_; }
    std::size_t groups() const { return groups_; }
    // The first error met, or 0.
    int error() const { return error_.load(); }

    // Writes the chunk's parts, grouped; false once a write has failed. On several threads at once.
    bool put(std::size_t chunk, const chunk_lists& lists)
    {
        std::vector<std::uint32_t> group_of(lists.parts.size());
        std::vector<std::size_t> starts(groups_ + 1, 0);
        std::vector<spilled_group> places(groups_ + 1);
        std::vector<std::uint64_t> gap_bytes(groups_, 0);
        for (std::size_t i = 0; i < lists.parts.size(); ++i) {
            const chunk_part& part = lists.parts[i];
            const unsigned group = shard_of(part.key, bits_);
            group_of[i] = group;
            ++starts[group + 1];
            ++places[group].parts;
            if (part.blocks != 0)
                places[group].words += part.blocks;
            else
                gap_bytes[group] += part.length;
        }
        std::uint64_t size = 0;
        for (std::size_t g = 0; g < groups_; ++g) {
            starts[g + 1] += starts[g];
            places[g].offset = size;
            size += places[g].parts * sizeof(chunk_part) + places[g].words * 8 + padded(gap_bytes[g]);
        }
        std::vector<std::uint32_t> order(lists.parts.size());
        {
            std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
            for (std::size_t i = 0; i < lists.parts.size(); ++i)
                order[next[group_of[i]]++] = static_cast<std::uint32_t>(i);
        }
        const std::uint64_t at = end_.fetch_add(size);
        places[groups_].offset = size;
        for (spilled_group& place : places)
            place.offset += at;
        std::string buffer;
        std::uint64_t written = 0;
        const auto flush = [&](bool last) {
            if (buffer.size() < write_block && !(last && !buffer.empty()))
                return true;
            if (pwrite_fully(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(at + written)) != 0) {
                int expected = 0;
                error_.compare_exchange_strong(expected, errno);
                return false;
            }
            written += buffer.size();
            buffer.clear();
            return true;
        };
        for (std::size_t g = 0; g < groups_; ++g) {
            const std::span<const std::uint32_t> members(order.data() + starts[g], starts[g + 1] - starts[g]);
            std::size_t words = 0;
            std::size_t gaps = 0;
            for (const std::uint32_t i : members) {
                chunk_part part = lists.parts[i];
                part.offset = part.blocks != 0 ? words : gaps;
                (part.blocks != 0 ? words : gaps) += part.blocks != 0 ? part.blocks : part.length;
                buffer.append(reinterpret_cast<const char*>(&part), sizeof part);
                if (!flush(false))
                    return false;
            }
            for (const std::uint32_t i : members) {
                const chunk_part& part = lists.parts[i];
                if (part.blocks != 0)
                    buffer.append(reinterpret_cast<const char*>(lists.words.data() + part.offset), part.blocks * 8);
                if (!flush(false))
                    return false;
            }
            for (const std::uint32_t i : members) {
                const chunk_part& part = lists.parts[i];
                if (part.blocks == 0)
                    buffer.append(lists.gaps.get() + part.offset, part.length);
                if (!flush(false))
                    return false;
            }
            buffer.append(padded(gaps) - gaps, '\0');
        }
        if (!flush(true))
            return false;
        std::copy(places.begin(), places.end(), places_.begin() + static_cast<std::ptrdiff_t>(chunk * (groups_ + 1)));
        return true;
    }

    // The parts of groups [from, to) of every chunk, added in id order to `out`, which points into
    // `bytes`; with their posts when `whole`, else their counts alone. False, with errno set, when
    // the file cannot be read.
    bool load(std::size_t from, std::size_t to, bool whole, joined_lists& out, std::unique_ptr<std::uint64_t[]>& bytes) const
    {
        // A chunk's groups lie together: when all of them are wanted, or several, one read a
        // chunk; a system call costs more than the bytes beside the records it brings.
        const bool by_range = whole || to - from > 1;
        const std::size_t chunks = places_.size() / (groups_ + 1);
        std::uint64_t size = 0;
        std::size_t parts = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            for (std::size_t g = from; g < to; ++g) {
                parts += place(c, g).parts;
                size += by_range ? place(c, g + 1).offset - place(c, g).offset : place(c, g).parts * sizeof(chunk_part);
            }
        }
        bytes = std::make_unique_for_overwrite<std::uint64_t[]>(size / 8);
        char* at = reinterpret_cast<char*>(bytes.get());
        out.refs.reserve(out.refs.size() + parts);
        for (std::size_t c = 0; c < chunks; ++c) {
            if (by_range && !read(at, place(c, from).offset, place(c, to).offset - place(c, from).offset))
                return false;
            for (std::size_t g = from; g < to; ++g) {
                const spilled_group& group = place(c, g);
                const std::uint64_t records = group.parts * sizeof(chunk_part);
                if (!by_range && !read(at, group.offset, records))
                    return false;
                const auto* part = reinterpret_cast<const chunk_part*>(at);
                const auto* const words = reinterpret_cast<const std::uint64_t*>(at + records);
                const char* const gaps = at + records + group.words * 8;
                for (std::uint32_t p = 0; p < group.parts; ++p, ++part) {
                    if (!whole)
                        out.refs.push_back({part, nullptr, nullptr});
                    else if (part->blocks != 0)
                        out.refs.push_back({part, nullptr, words + part->offset});
                    else
                        out.refs.push_back({part, gaps + part->offset, nullptr});
                }
                at += by_range ? place(c, g + 1).offset - group.offset : records;
            }
        }
        return true;
    }

private:
    static constexpr std::size_t write_block = 256 << 10;

    static std::uint64_t padded(std::uint64_t bytes) { return (bytes + 7) / 8 * 8; }

    bool read(char* into, std::uint64_t offset, std::uint64_t length) const
    {
        if (length == 0)
            return true;
        const ssize_t got = pread_fully(fd_.get(), into, length, static_cast<off_t>(offset));
        if (got >= 0 && static_cast<std::uint64_t>(got) != length)
            errno = EIO; // shorter than written: the file is not what this run made
        return got >= 0 && static_cast<std::uint64_t>(got) == length;
    }
    const spilled_group& place(std::size_t chunk, std::size_t group) const { return places_[chunk * (groups_ + 1) + group]; }

    unique_fd fd_;
    unsigned bits_;
    std::size_t groups_;
    std::vector<spilled_group> places_; // chunk * (groups + 1) + group; the last of a chunk: its end
    std::atomic<std::uint64_t> end_ = 0;
    std::atomic<int> error_ = 0;
};

// A pass's chunk holds whole catalogue chunks.
static_assert(posts_per_chunk % search_chunk_posts == 0);

// A new base of every post: shards and catalogue in folder b<generation>, its lists spilled to
// a scratch file in `scratch_dir` meanwhile. The catalogue is written as the pass goes, and each
// post emptied once it is in: the walk's paths and the headers' tags are not all held at once.
base_result write_base(std::vector<search_index_post>& posts, const post_text_reader& load, const fs::path& folder,
                       const fs::path& scratch_dir, std::size_t threads, piece_writer& writer, search_index_summary& summary)
{
    const auto fail = [&](const fs::path& path, const std::string& what, int error) {
        report_write_failure(path.string(), what + ": " + std::strerror(error));
        summary.ok = false;
        return base_result{};
    };
    unique_fd scratch = open_scratch_file(scratch_dir.string());
    if (!scratch)
        return fail(scratch_dir, "cannot make a scratch file", errno);
    list_spill spill(std::move(scratch), group_bits_for(posts.size()), chunk_count(posts.size()));
    const unique_fd shard_folder = make_folder(folder / "t") ? open_folder(folder / "t") : unique_fd();
    const unique_fd catalogue_folder = make_folder(folder / "c") ? open_folder(folder / "c") : unique_fd();
    if (!shard_folder || !catalogue_folder)
        return fail(folder, "cannot make the folder", errno);
    const std::uint64_t before = summary.index_bytes;
    std::vector<std::uint64_t> hashes(posts.size());
    const chunk_sink spill_chunk = [&](std::size_t chunk, chunk_lists& lists) {
        const std::size_t end = std::min(posts.size(), (chunk + 1) * posts_per_chunk);
        for (std::size_t first = chunk * posts_per_chunk; first < end; first += search_chunk_posts) {
            std::string text;
            for (std::size_t i = first; i < std::min(end, first + search_chunk_posts); ++i) {
                text += catalogue_line(hashes[i], posts[i]);
                posts[i] = {};
            }
            writer.write_new(catalogue_folder.get(), folder / "c", std::to_string(first / search_chunk_posts) + ".txt", text);
        }
        return spill.put(chunk, lists);
    };
    if (!run_pass(posts, {}, 0, load, hashes, &spill_chunk, threads))
        return fail(scratch_dir, "cannot write the scratch file", spill.error());
    const auto universe = static_cast<std::uint32_t>(posts.size());

    // Tasks of several groups each, so that a chunk's part of them is one read (a chunk's
    // groups lie together), but enough of them to keep every thread busy.
    const std::size_t groups = spill.groups();
    const std::size_t task_groups = std::bit_floor(std::clamp<std::size_t>(groups / (4 * std::max<std::size_t>(threads, 1)), 1, max_task_groups));

    // The base's size, a task's groups at a time.
    std::vector<std::uint64_t> task_bytes(groups / task_groups, 0);
    std::atomic<int> read_error = 0;
    const auto note_read_error = [&read_error] {
        int expected = 0;
        read_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    };
    run_tasks(task_bytes.size(), threads, [&](std::size_t task) {
        joined_lists lists;
        std::unique_ptr<std::uint64_t[]> bytes;
        if (!spill.load(task * task_groups, (task + 1) * task_groups, false, lists, bytes)) {
            note_read_error();
            return;
        }
        lists.join();
        for (std::size_t k = 0; k < lists.keys.size(); ++k)
            task_bytes[task] += encoded_size(view_of(lists, k), universe);
    });
    if (read_error != 0)
        return fail(scratch_dir, "cannot read the scratch file", read_error);
    std::uint64_t total = 0;
    for (const std::uint64_t bytes : task_bytes)
        total += bytes;
    unsigned bits = 0;
    while (bits < max_shard_bits && (total >> bits) > shard_target_bytes)
        ++bits;

    // A task a shard of whole groups, or whole groups of several shards.
    const unsigned group_bits = spill.group_bits();
    const std::size_t tasks = bits <= group_bits ? std::size_t{1} << bits : groups / task_groups;
    run_tasks(tasks, threads, [&](std::size_t task) {
        const std::size_t first_group = bits <= group_bits ? task << (group_bits - bits) : task * task_groups;
        const std::size_t end_group = bits <= group_bits ? (task + 1) << (group_bits - bits) : (task + 1) * task_groups;
        const std::size_t first_shard = bits <= group_bits ? task : first_group << (bits - group_bits);
        const std::size_t shards = bits <= group_bits ? 1 : (end_group - first_group) << (bits - group_bits);
        joined_lists lists;
        std::unique_ptr<std::uint64_t[]> bytes;
        if (!spill.load(first_group, end_group, true, lists, bytes)) {
            note_read_error();
            return;
        }
        lists.join();
        // In key order, as the join leaves them.
        std::vector<std::vector<list_view>> in_shard(shards);
        for (std::size_t k = 0; k < lists.keys.size(); ++k)
            in_shard[shard_of(lists.keys[k], bits) - first_shard].push_back(view_of(lists, k));
        for (std::size_t s = 0; s < shards; ++s)
            writer.write_new(shard_folder.get(), folder / "t", std::to_string(first_shard + s) + ".bin",
                             list_table(in_shard[s], universe));
    });
    if (read_error != 0)
        return fail(scratch_dir, "cannot read the scratch file", read_error);
    return {summary.index_bytes - before, bits};
}

struct delta_piece {
    std::string bytes;
    bool empty = true; // no post added, changed or gone: no delta at all
};

// The delta against `previous`, or nothing when the base must be built again.
std::optional<delta_piece> make_delta(std::vector<search_index_post>& posts, const post_text_reader& load,
                                      const previous_index& previous, std::size_t threads, std::size_t& delta_posts)
{
    std::vector<std::uint64_t> hashes(posts.size());
    run_pass(posts, {}, 0, load, hashes, nullptr, threads);
    std::vector<bool> kept_base(previous.base_posts, false);
    std::vector<std::size_t> fresh;
    std::vector<std::int32_t> anchors;
    std::int64_t last_base = -1;
    for (std::size_t i = 0; i < posts.size(); ++i) {
        const auto known = previous.posts.find(posts[i].path);
        if (known != previous.posts.end() && known->second.hash == hashes[i]) {
            const std::uint32_t id = known->second.base_id;
            // The old posts must keep their order among themselves.
            if (static_cast<std::int64_t>(id) <= last_base)
                return std::nullopt;
            last_base = id;
            kept_base[id] = true;
            continue;
        }
        fresh.push_back(i);
        anchors.push_back(static_cast<std::int32_t>(last_base));
    }
    const std::uint64_t limit = std::max(delta_floor_bytes, previous.base_bytes / delta_share_divisor);
    // Each fresh post costs its catalogue line, a row of 12 bytes and gaps: past the limit
    // whatever their trigrams, they are not read again.
    if (fresh.size() * 12 > limit)
        return std::nullopt;
    delta_posts = fresh.size();
    std::vector<chunk_lists> chunks(chunk_count(fresh.size()));
    if (!fresh.empty()) {
        // A part takes at least a byte of gaps in the delta, beyond those it holds: lists past
        // the limit stop the pass, so a delta too large is never held whole.
        std::atomic<std::uint64_t> least_bytes = 0;
        const chunk_sink keep = [&](std::size_t chunk, chunk_lists& lists) {
            std::uint64_t bytes = 0;
            for (const chunk_part& part : lists.parts)
                bytes += 1 + part.length;
            chunks[chunk] = std::move(lists);
            return (least_bytes += bytes) <= limit;
        };
        std::vector<std::uint64_t> again(posts.size());
        if (!run_pass(posts, fresh, previous.base_posts, load, again, &keep, threads))
            return std::nullopt;
        for (std::size_t j = 0; j < fresh.size(); ++j)
            hashes[fresh[j]] = again[fresh[j]];
    }
    joined_lists added;
    for (const chunk_lists& chunk : chunks)
        added.add(chunk);
    added.join();
    std::string delta = "MDD1";
    append_u32(delta, previous.base_posts);
    append_u32(delta, static_cast<std::uint32_t>(fresh.size()));
    for (std::size_t j = 0; j < fresh.size(); ++j) {
        const std::string line = catalogue_line(hashes[fresh[j]], posts[fresh[j]]);
        append_u32(delta, static_cast<std::uint32_t>(previous.base_posts + j));
        append_u32(delta, static_cast<std::uint32_t>(anchors[j]));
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
    std::vector<list_view> lists;
    for (std::size_t k = 0; k < added.keys.size(); ++k)
        lists.push_back(view_of(added, k));
    // In key order, as the join leaves them. Gaps only: the delta's ids start at the base's count, so a bitmap would not pay.
    delta += list_table(lists, 0);
    if (delta.size() > limit)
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

search_index_summary write_static_search_index(std::vector<search_index_post> posts, const post_text_reader& read,
                                               const std::string& index_dir, std::size_t threads)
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
    const base_result built = write_base(posts, read, base, dir, threads, writer, summary);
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
