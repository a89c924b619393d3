// The static search index: case folding against ICU, posting lists against a naive listing of
// who holds each trigram, and what a later run rewrites after a change.
#include "search_index/case_fold.hpp"
#include "search_index/static_index.hpp"
#include "test_support.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <csignal>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/uchar.h>

namespace {

namespace fs = testkit::fs;
using testkit::read_file;
using testkit::temp_dir;

TEST(CaseFold, EveryCodePointFoldsAsIcuSays)
{
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        ASSERT_EQ(static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)), fold_code_point(c))
            << std::hex << static_cast<unsigned>(c);
}

TEST(CaseFold, TextsFoldCharacterByCharacter)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Systemd SYSTEMD", "systemd systemd"},                   // ASCII
        {"\xCE\xA3\xCE\x91\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83"}, // ΣΑς: final sigma folds to σ
        {"\xE1\xBA\x9E", "\xC3\x9F"},                             // capital sharp s to ß
        {"\xE2\x84\xAA", "k"},                                    // the Kelvin sign, three bytes to one
        {"\xE9\x85\x8D\xE7\xBD\xAE", "\xE9\x85\x8D\xE7\xBD\xAE"}, // CJK does not fold
        {"A\xC3", "a\xC3"},                                       // a cut sequence stays as it is
        {"\xC0\x81Z\xED\xA0\x80Q", "\xC0\x81z\xED\xA0\x80q"},     // overlong and surrogate bytes too
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                 // Deseret, four bytes
    };
    for (const auto& [text, folded] : cases)
        EXPECT_EQ(folded, fold_case(text)) << text;
}

// Every ASCII byte, at every offset from the start (runs of eight are folded a word at a time),
// folds as the C locale's tolower says.
TEST(CaseFold, AsciiFoldsAsTolower)
{
    std::string ascii;
    for (int c = 0; c < 0x80; ++c)
        ascii += static_cast<char>(c);
    for (std::size_t skip = 0; skip < 8; ++skip) {
        const std::string text = ascii.substr(skip) + "\xC3\x89" + ascii;
        std::string expected;
        for (const char c : text)
            expected += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        expected.replace(expected.find("\xC3\x89"), 2, "\xC3\xA9"); // É folds to é
        EXPECT_EQ(expected, fold_case(text)) << skip;
    }
}

// The lists of one shard or of the delta, decoded: key -> ids.
std::map<std::uint32_t, std::vector<std::uint32_t>> read_list_table(const std::string& bytes, std::size_t at,
                                                                    std::uint32_t universe)
{
    const auto u32 = [&](std::size_t i) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b)
            v = v << 8 | static_cast<unsigned char>(bytes.at(i + static_cast<std::size_t>(b)));
        return v;
    };
    EXPECT_EQ("MDT1", bytes.substr(at, 4));
    const std::uint32_t rows = u32(at + 4);
    std::size_t data = at + 8 + 12 * std::size_t{rows};
    std::map<std::uint32_t, std::vector<std::uint32_t>> lists;
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t key = u32(at + 8 + 12 * r);
        const std::uint32_t count = u32(at + 8 + 12 * r + 4);
        const std::uint32_t stored = u32(at + 8 + 12 * r + 8);
        const std::uint32_t length = stored & 0x7FFFFFFFu;
        std::vector<std::uint32_t>& ids = lists[key];
        if (stored & 0x80000000u) {
            for (std::uint32_t id = 0; id < universe; ++id)
                if (static_cast<unsigned char>(bytes.at(data + id / 8)) & (1u << (id % 8)))
                    ids.push_back(id);
        } else {
            std::size_t i = data;
            std::uint32_t id = 0;
            while (i < data + length) {
                std::uint32_t gap = 0;
                for (int shift = 0;; shift += 7) {
                    const auto byte = static_cast<unsigned char>(bytes.at(i++));
                    gap |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
                    if (!(byte & 0x80))
                        break;
                }
                id = ids.empty() ? gap : id + gap;
                ids.push_back(id);
            }
        }
        EXPECT_EQ(count, ids.size());
        data += length;
    }
    return lists;
}

std::uint32_t key_of(const std::string& trigram, bool meta)
{
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(trigram[0])) << 17 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(trigram[1])) << 9 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(trigram[2])) << 1) |
           (meta ? 1u : 0u);
}

struct site_posts {
    std::vector<search_index_post> posts;
    std::map<std::string, std::string> texts;

    void add(const std::string& path, const std::string& text, string_list tags = {})
    {
        posts.push_back({path, std::move(tags)});
        texts[path] = text;
    }

    search_index_summary write(const fs::path& dir, std::size_t threads = 3) const
    {
        return write_static_search_index(
            posts,
            [&](search_index_post& post, std::string& text) {
                text = texts.at(post.path);
                return true;
            },
            dir.string(), threads);
    }
};

// The shard a front end fetches for the key: the top bits of its trigram's hash.
unsigned shard_of_key(std::uint32_t key, unsigned shard_bits)
{
    return shard_bits == 0 ? 0 : static_cast<std::uint32_t>((key >> 1) * 0x9E3779B1u) >> (32 - shard_bits);
}

// Every trigram of every post's folded text and title/tags, with who holds it, is what the
// shards list, each in the shard of its key; and no shard lists more.
void expect_lists_hold_exactly(const site_posts& site, const fs::path& dir, unsigned shard_bits)
{
    std::map<std::uint32_t, std::vector<std::uint32_t>> expected;
    for (std::uint32_t id = 0; id < site.posts.size(); ++id) {
        const search_index_post& post = site.posts[id];
        std::string title = post.path.substr(post.path.rfind('/') + 1);
        title.resize(title.size() - 3);
        for (const std::string& tag : post.tags)
            title += "\n" + tag;
        for (const auto& [text, meta] : {std::pair{fold_case(site.texts.at(post.path)), false}, std::pair{fold_case(title), true}}) {
            std::set<std::string> seen;
            for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
                const std::string trigram = text.substr(i, 3);
                if (trigram.find('\n') == std::string::npos && seen.insert(trigram).second)
                    expected[key_of(trigram, meta)].push_back(id);
            }
        }
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> found;
    for (unsigned shard = 0; shard < (1u << shard_bits); ++shard) {
        const std::string bytes = read_file(dir / "b1" / "t" / (std::to_string(shard) + ".bin"));
        for (auto& [key, ids] : read_list_table(bytes, 0, static_cast<std::uint32_t>(site.posts.size()))) {
            EXPECT_EQ(shard, shard_of_key(key, shard_bits)) << key;
            found[key] = ids;
        }
    }
    EXPECT_EQ(expected, found);
}

site_posts small_site()
{
    site_posts site;
    site.add("_post/a/Systemd Notes.md", "# Systemd Notes\n> 2020-01-01\n> linux, init\n\nUnits and TARGETS.\n", {"linux", "init"});
    site.add("_post/b.md", "配置文件\nΣΑΣ and straße\n", {"中文"});
    site.add("_post/c/d/e.md", "no final line feed", {});
    site.add("_post/empty.md", "", {});
    for (int i = 0; i < 40; ++i)
        site.add("_post/many/p" + std::to_string(i) + ".md", "common words here, number " + std::to_string(i) + "\n", {"tag" + std::to_string(i % 3)});
    return site;
}

TEST(StaticSearchIndex, ListsEveryTrigramWithTheIdsOfItsPosts)
{
    temp_dir dir;
    const site_posts site = small_site();
    const search_index_summary summary = site.write(dir.path());
    ASSERT_TRUE(summary.ok);
    EXPECT_TRUE(summary.rebuilt);
    const std::string manifest = read_file(dir.path() / "manifest.json");
    EXPECT_NE(std::string::npos, manifest.find("\"basePosts\":44,"));
    EXPECT_NE(std::string::npos, manifest.find("\"delta\":\"\""));
    expect_lists_hold_exactly(site, dir.path(), 0);
    const std::string chunk = read_file(dir.path() / "b1" / "c" / "0.txt");
    EXPECT_NE(std::string::npos, chunk.find("\t_post/a/Systemd Notes.md\tlinux\tinit\n"));
    EXPECT_NE(std::string::npos, chunk.find("\t_post/b.md\t\xE4\xB8\xAD\xE6\x96\x87\n"));
}

// Lists that span chunks of posts: some held by most posts (a bitmap), some by many posts of one
// chunk only, some by a few; each joined in id order whatever form its parts took.
TEST(StaticSearchIndex, ListsJoinAcrossChunksOfPosts)
{
    temp_dir dir;
    site_posts site;
    for (int i = 0; i < 5000; ++i) {
        std::string text = "common line\n";
        if (i < 300)
            text += "early posts\n";
        if (i >= 4100 && i < 4400)
            text += "late posts\n";
        if (i % 997 == 0)
            text += "scarce word " + std::to_string(i) + "\n";
        if (i % 3 != 0)
            text += "most posts hold this\n";
        site.add("_post/p" + std::to_string(i) + ".md", text, {i % 2 == 0 ? "even" : "odd"});
    }
    ASSERT_TRUE(site.write(dir.path()).ok);
    const std::string manifest = read_file(dir.path() / "manifest.json");
    const std::size_t at = manifest.find("\"shardBits\":");
    ASSERT_NE(std::string::npos, at);
    expect_lists_hold_exactly(site, dir.path(), static_cast<unsigned>(std::stoul(manifest.substr(at + 12))));
}

unsigned shard_bits_of(const fs::path& dir)
{
    const std::string manifest = read_file(dir / "manifest.json");
    const std::size_t at = manifest.find("\"shardBits\":");
    EXPECT_NE(std::string::npos, at);
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::stoul(manifest.substr(at + 12)));
}

// Posts of rare words: many small lists, in more shards than the build reads back at once.
site_posts rare_words_site(int posts = 3000, int words = 4)
{
    site_posts site;
    std::uint32_t seed = 12345;
    for (int i = 0; i < posts; ++i) {
        std::string text;
        for (int w = 0; w < words; ++w) {
            for (int c = 0; c < 8; ++c) {
                seed = seed * 1103515245u + 12345u;
                text += static_cast<char>('a' + (seed >> 16) % 26);
            }
            text += ' ';
        }
        site.add("_post/r" + std::to_string(i) + ".md", text + "\n");
    }
    return site;
}

TEST(StaticSearchIndex, ManySmallListsLieInTheirShards)
{
    temp_dir dir;
    const site_posts site = rare_words_site();
    ASSERT_TRUE(site.write(dir.path()).ok);
    const unsigned bits = shard_bits_of(dir.path());
    EXPECT_GE(bits, 4u);
    expect_lists_hold_exactly(site, dir.path(), bits);
}

// Enough posts for the lists to wait in 16 groups, and of enough shards that each group holds
// several: on one thread the build reads back 4 groups at a time, on eight one; the shards are
// the same bytes either way.
TEST(StaticSearchIndex, ListsReadBackSeveralGroupsAtATimeAreTheSame)
{
    temp_dir one;
    temp_dir eight;
    const site_posts site = rare_words_site(8192, 16);
    ASSERT_TRUE(site.write(one.path(), 1).ok);
    ASSERT_TRUE(site.write(eight.path(), 8).ok);
    const unsigned bits = shard_bits_of(one.path());
    EXPECT_GE(bits, 5u);
    expect_lists_hold_exactly(site, one.path(), bits);
    for (unsigned shard = 0; shard < (1u << bits); ++shard) {
        const fs::path piece = fs::path("b1") / "t" / (std::to_string(shard) + ".bin");
        ASSERT_EQ(read_file(eight.path() / piece), read_file(one.path() / piece)) << shard;
    }
}

// A build whose scratch file cannot be written (past a file-size limit the pieces stay below)
// fails, and leaves no file of its own in the index folder.
TEST(StaticSearchIndex, AScratchFileThatCannotBeWrittenFailsTheBuildAndLeavesNothing)
{
    temp_dir dir;
    const site_posts site = rare_words_site();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {
            64 * 1024, 64 * 1024
        };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(124);
        ::_exit(site.write(dir.path()).ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_FALSE(fs::exists(dir.path() / "manifest.json"));
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        const std::string relative = fs::relative(entry.path(), dir.path()).string();
        EXPECT_TRUE(relative == "b1" || relative == "b1/t" || relative == "b1/c" ||
                    (relative.starts_with("b1/t/") && relative.ends_with(".bin")) ||
                    (relative.starts_with("b1/c/") && relative.ends_with(".txt")))
            << relative;
    }
}

// A tab, line feed or percent sign in a path or tag cannot break its catalogue line.
TEST(StaticSearchIndex, CatalogueFieldsAreEscaped)
{
    temp_dir dir;
    site_posts site;
    site.add("_post/t\tab\n%.md", "x\n", {"a%b"});
    ASSERT_TRUE(site.write(dir.path()).ok);
    EXPECT_NE(std::string::npos, read_file(dir.path() / "b1" / "c" / "0.txt").find("\t_post/t%09ab%0A%25.md\ta%25b\n"));
}

struct file_identity {
    ino_t inode;
    timespec modified;
};

std::map<std::string, file_identity> identities(const fs::path& dir)
{
    std::map<std::string, file_identity> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        out[fs::relative(entry.path(), dir).string()] = {st.st_ino, st.st_mtim};
    }
    return out;
}

bool same(const file_identity& a, const file_identity& b)
{
    return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

// A changed post, then an added one, reach the delta only: the base stays as it was, and a
// run with nothing changed writes nothing.
TEST(StaticSearchIndex, LaterRunsWriteTheDeltaOnly)
{
    temp_dir dir;
    site_posts site = small_site();
    for (int i = 0; i < 300; ++i)
        site.add("_post/more/q" + std::to_string(i) + ".md", "filler text " + std::to_string(i * 7919) + " and more\n");
    ASSERT_TRUE(site.write(dir.path()).rebuilt);
    const auto before = identities(dir.path() / "b1");
    site.texts["_post/c/d/e.md"] = "now with quasar";
    site.posts.insert(site.posts.begin() + 2, {"_post/new.md", {"fresh"}});
    site.texts["_post/new.md"] = "a new post\n";
    const search_index_summary changed = site.write(dir.path());
    ASSERT_TRUE(changed.ok);
    EXPECT_FALSE(changed.rebuilt);
    EXPECT_EQ(2u, changed.delta_posts);
    EXPECT_EQ(2u, changed.written_pieces); // the delta and the manifest
    const auto after = identities(dir.path() / "b1");
    ASSERT_EQ(before.size(), after.size());
    for (const auto& [name, identity] : before)
        EXPECT_TRUE(same(identity, after.at(name))) << name;

    const std::string manifest = read_file(dir.path() / "manifest.json");
    const std::size_t at = manifest.find("delta-");
    ASSERT_NE(std::string::npos, at);
    const std::string delta = read_file(dir.path() / manifest.substr(at, manifest.find('"', at) - at));
    EXPECT_EQ("MDD1", delta.substr(0, 4));
    EXPECT_NE(std::string::npos, delta.find("\t_post/new.md\tfresh\n"));
    EXPECT_NE(std::string::npos, delta.find("\t_post/c/d/e.md\n"));

    const search_index_summary again = site.write(dir.path());
    EXPECT_EQ(0u, again.written_pieces);

    // The changed post changed back: its base entry holds again, the new post alone is in the delta.
    site.texts["_post/c/d/e.md"] = "no final line feed";
    const search_index_summary back = site.write(dir.path());
    EXPECT_FALSE(back.rebuilt);
    EXPECT_EQ(1u, back.delta_posts);
}

// Old posts in another order, or more changes than the delta may hold, build a new base.
TEST(StaticSearchIndex, ReorderedOrManyChangesBuildANewBase)
{
    temp_dir dir;
    site_posts site = small_site();
    for (int i = 0; i < 300; ++i)
        site.add("_post/more/q" + std::to_string(i) + ".md", "filler text " + std::to_string(i * 7919) + " and more\n");
    ASSERT_TRUE(site.write(dir.path()).rebuilt);
    std::swap(site.posts[0], site.posts[1]);
    const search_index_summary reordered = site.write(dir.path());
    EXPECT_TRUE(reordered.rebuilt);
    EXPECT_TRUE(fs::exists(dir.path() / "b2"));
    EXPECT_FALSE(fs::exists(dir.path() / "b1"));
    for (auto& [path, text] : site.texts)
        text += " changed";
    EXPECT_TRUE(site.write(dir.path()).rebuilt);
    EXPECT_TRUE(fs::exists(dir.path() / "b3"));
}

} // namespace
