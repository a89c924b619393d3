// make_site DIR N [SEED]: writes a synthetic site root (config.xml and a
// _post/ tree of N posts) for the benchmarks. The same N and SEED always give
// the same bytes, names and modification times.
#include "random_bits.hpp"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Picks ranks 0..n-1 with Zipf-like weights 1/(rank+1)^s in constant time.
struct zipf_table {
    // Entry i holds the rank that slot i stands for, in ascending order. A rank fills slots in
    // proportion to its weight, so a uniformly drawn slot gives a Zipf-distributed rank.
    std::vector<std::uint32_t> slots;
    // Needs n of at least 1, since weight[0] is read without a check. With n = 1 every slot holds
    // rank 0.
    zipf_table(std::size_t n, double s)
    {
        std::vector<double> weight(n);
        double total = 0;
        for (std::size_t r = 0; r < n; ++r)
            total += weight[r] = 1.0 / std::pow(static_cast<double>(r + 1), s);
        // The size must stay a power of two, because pick masks with size - 1. 2^20 slots are fine
        // enough for the tail: the last of 6000 ranks at s = 1 still gets about 19 of them.
        slots.resize(1u << 20);
        // Walks the slots and the cumulative weight together, so the table is filled in one pass.
        // For n = 2 and s = 1 the weights are 1 and 0.5, `below` starts at 0.667, and about two
        // thirds of the slots get rank 0, the rest rank 1.
        std::size_t rank = 0;
        double below = weight[0] / total;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            const double u = (static_cast<double>(i) + 0.5) / static_cast<double>(slots.size());
            // The bound on rank matters at the end: rounding can leave the full sum slightly under
            // 1, and the last slots would otherwise step past the last weight.
            while (u > below && rank + 1 < n)
                below += weight[++rank] / total;
            slots[i] = static_cast<std::uint32_t>(rank);
        }
    }
    // Takes one number from `random` per call, whatever the rank.
    std::size_t pick(random_bits& random) const { return slots[random.next() & (slots.size() - 1)]; }
};

// The order matters: a word's place here is its rank in word_rank, so "the" makes up about 11% of
// the picks. Moving, adding or removing a word changes the generated sites.
const char* const common_words[] = {
    "the", "of", "and", "to", "a", "in", "is", "it", "that", "for", "on", "with", "as", "this",
    "be", "are", "by", "or", "from", "at", "an", "not", "we", "can", "you", "file", "will", "if",
    "which", "all", "one", "has", "but", "when", "use", "data", "then", "more", "code", "there",
    "each", "so", "new", "set", "run", "time", "value", "function", "system", "list", "first",
    "into", "only", "other", "line", "way", "build", "make", "error", "test", "output", "input",
    "server", "user", "path", "name", "type", "string", "number", "version", "option", "command",
    "section", "example", "default", "program", "library", "package", "install", "update",
    "configuration", "connection", "collection", "condition", "compression", "completion",
    "conversion", "convention", "construction", "contribution", "correction", "computation",
    "compilation", "combination", "communication", "conclusion", "consumption", "description",
    "information", "application", "implementation", "documentation", "operation", "question",
    "position", "selection", "expression", "permission", "session", "memory", "thread", "process",
    "kernel", "network", "socket", "buffer", "cache", "queue", "stack", "array", "pointer",
    "object", "class", "method", "module", "header", "source", "target", "release", "branch",
    "commit", "merge", "patch", "review", "deploy", "cluster", "service", "client", "request",
    "response", "message", "event", "signal", "handler", "callback", "loop", "index", "query",
    "table", "column", "row", "record", "field", "key", "schema", "format", "parser", "token",
    "syntax", "compiler", "linker", "debug", "trace", "profile", "benchmark", "latency", "about",
    "because", "before", "after", "while", "where", "should", "would", "could", "might", "must",
    "simple", "small", "large", "fast", "slow", "easy", "hard", "better", "good", "best", "still",
    "also", "just", "like", "here", "some", "many", "most", "few", "same", "different", "again",
    "always", "never", "often", "usually", "finally", "instead", "however", "therefore", "note",
    "works", "working", "written", "reading", "writing", "started", "changed", "fixed", "added",
    "removed", "called", "returns", "takes", "gives", "shows", "keeps", "needs", "means", "looks",
    "today", "yesterday", "week", "year", "problem", "solution", "idea", "reason", "result",
    "project", "machine", "disk", "folder", "shell", "script", "editor", "terminal", "window",
    "screen", "browser", "page", "site", "post", "blog", "notes", "tutorial", "guide", "manual",
};

// post_name draws an index below a literal 20, so this list must keep at least 20 entries;
// append_words goes by the list's real size.
const char* const cjk_words[] = {
    "笔记", "配置", "安装", "问题", "解决", "方法", "系统", "网络", "文件", "命令", "总结",
    "学习", "代码", "测试", "性能", "优化", "服务器", "数据库", "编译", "调试",
};

const char* const main_class_names[] = {
    "notes", "linux", "programming", "cpp", "python", "web", "database", "network", "tools",
    "reading", "life", "travel", "math", "algorithms", "security", "devops", "hardware",
    "photography", "随笔", "archive",
};

const char* const code_languages[] = {"cpp", "sh", "python", "", "js", "sql"};

// Ranks from the Zipf tables index these lists unchecked, so their lengths must match the sizes
// given to word_rank (6000) and tag_rank (2000) in `generator`.
struct vocabulary {
    std::vector<std::string> words; // by rank
    std::vector<std::string> tags;  // by rank
};

// Joins two to four syllables, as in "kalo" or "berminezen". Nothing keeps the results distinct,
// so callers must cope with repeats.
std::string syllable_word(random_bits& random)
{
    static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ber",
                                            "con", "dex", "fin", "gra", "hol", "ist", "jor",
                                            "lum", "mor", "nat", "pel", "quo", "ret", "sol",
                                            "tur", "ung", "ver", "wil", "xan", "yor", "zen"};
    std::string word;
    const std::size_t parts = 2 + random.below(3);
    for (std::size_t i = 0; i < parts; ++i)
        word += syllables[random.below(sizeof syllables / sizeof *syllables)];
    return word;
}

vocabulary make_vocabulary(random_bits& random)
{
    vocabulary v;
    // The common words go in first and so take the lowest, most often picked ranks; the invented
    // ones form the long tail.
    for (const char* word : common_words)
        v.words.emplace_back(word);
    while (v.words.size() < 6000)
        v.words.push_back(syllable_word(random));
    const char* const common_tags[] = {"linux", "c++", "notes", "python", "tools", "web"};
    for (const char* tag : common_tags)
        v.tags.emplace_back(tag);
    while (v.tags.size() < 2000) {
        std::string tag = syllable_word(random);
        // About a tenth of the invented tags get a numeric suffix, as in "kalo-42". A tag that
        // comes up twice stays in the list twice and is picked with the weight of both ranks.
        if (random.chance(0.1))
            tag += '-' + std::to_string(random.below(100));
        v.tags.push_back(std::move(tag));
    }
    return v;
}

// Folder paths below _post/ ("notes", "notes/linux", ...): 20 main classes,
// sub classes up to three levels below them.
std::vector<std::string> make_folders(random_bits& random)
{
    std::vector<std::string> folders;
    for (const char* main : main_class_names) {
        folders.emplace_back(main);
        const std::size_t subs = random.below(7);
        for (std::size_t s = 0; s < subs; ++s) {
            const std::string sub = std::string(main) + "/" + syllable_word(random);
            // A folder is listed before the folders inside it. main creates them in list order
            // with a mkdir that makes one level at a time, so a child listed first would fail.
            folders.push_back(sub);
            const std::size_t deeper = random.below(4);
            for (std::size_t d = 0; d < deeper; ++d) {
                const std::string second = sub + "/" + syllable_word(random);
                folders.push_back(second);
                if (random.chance(0.3))
                    folders.push_back(second + "/" + syllable_word(random));
            }
        }
    }
    return folders;
}

// main fills this once before the first post; after that the text functions only read it, and all
// randomness comes from the random_bits they are handed.
struct generator {
    vocabulary v;
    zipf_table word_rank{6000, 1.0};
    zipf_table tag_rank{2000, 1.1};
    std::vector<std::string> folders;
    // A one-rank placeholder: the number of folders is known only after make_folders has run, and
    // main then replaces this table.
    zipf_table folder_rank{1, 1.0};
};

// Puts separators between words but none at either end, so a caller can add its own punctuation or
// line feed. A count of 0 appends nothing.
void append_words(std::string& out, const generator& g, random_bits& random, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += random.chance(0.06) ? ", " : " ";
        if (random.chance(0.01))
            out += cjk_words[random.below(sizeof cjk_words / sizeof *cjk_words)];
        else if (random.chance(0.01))
            out += "`" + g.v.words[g.word_rank.pick(random)] + "()`";
        else
            out += g.v.words[g.word_rank.pick(random)];
    }
}

void append_paragraph(std::string& out, const generator& g, random_bits& random)
{
    // Sentences wrapped at about 80 bytes, as people write Markdown source.
    std::string text;
    const std::size_t sentences = 2 + random.below(5);
    for (std::size_t s = 0; s < sentences; ++s) {
        std::string sentence;
        append_words(sentence, g, random, 6 + random.below(14));
        // The sentence has at least six words, so the first character exists. It may be the first
        // byte of a Chinese character, negative where char is signed, and toupper is defined only
        // for unsigned char values and EOF; hence the inner cast.
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
        text += sentence + (random.chance(0.1) ? "? " : ". ");
    }
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The first space after more than 72 bytes becomes the line feed itself, so a word is
        // never split and a wrapped line has no trailing space. A word that starts at width 70 and
        // is 8 bytes long ends the line at 78. The text's last space is left alone, or a line feed
        // here would add an extra empty line.
        if (text[i] == ' ' && width > 72 && i + 1 < text.size()) {
            out += '\n';
            width = 0;
            continue;
        }
        out += text[i];
        ++width;
    }
    // Each sentence ends in a space; this drops the one after the last sentence.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    out += "\n\n";
}

void append_code_block(std::string& out, const generator& g, random_bits& random)
{
    out += "```";
    out += code_languages[random.below(sizeof code_languages / sizeof *code_languages)];
    out += '\n';
    const std::size_t lines = 3 + random.below(12);
    for (std::size_t l = 0; l < lines; ++l) {
        // Indents by 0, 4 or 8 spaces.
        out.append(4 * random.below(3), ' ');
        const std::string& a = g.v.words[g.word_rank.pick(random)];
        const std::string& b = g.v.words[g.word_rank.pick(random)];
        switch (random.below(4)) {
        case 0: out += "int " + a + " = " + b + "(" + std::to_string(random.below(1000)) + ");"; break;
        case 1: out += "if (" + a + " != nullptr) { " + b + "->close(); }"; break;
        case 2: out += "$ " + a + " --" + b + " /var/lib/" + a; break;
        default: out += "// " + a + " " + b; break;
        }
        out += '\n';
    }
    out += "```\n\n";
}

void append_list(std::string& out, const generator& g, random_bits& random)
{
    // Drawn once for the whole list, so bullets and numbers don't mix within it.
    const bool numbered = random.chance(0.3);
    const std::size_t items = 2 + random.below(6);
    for (std::size_t i = 0; i < items; ++i) {
        out += numbered ? std::to_string(i + 1) + ". " : "- ";
        append_words(out, g, random, 3 + random.below(10));
        out += '\n';
    }
    out += '\n';
}


// `title` must be the one post_name made for this post, so that the heading and the file name
// agree. The date, tags and body are drawn here.
std::string post_text(const generator& g, random_bits& random, const std::string& title)
{
    std::string out;
    out.reserve(8192);
    // Most posts carry the full header; some lack it or break it off.
    if (!random.chance(0.03)) {
        // A full header is three lines: "# title", "> 2014-01-04" and "> tag, tag".
        out += "# " + title + "\n> " + site_date(random) + "\n> ";
        const std::size_t tags = 1 + random.below(6);
        for (std::size_t t = 0; t < tags; ++t) {
            // The separator is drawn anew for each gap, so one tag line can mix commas and bare
            // spaces. The same tag can also come up twice in a post.
            if (t > 0)
                out += random.chance(0.8) ? ", " : " ";
            out += g.v.tags[g.tag_rank.pick(random)];
        }
        out += "\n\n";
    } else if (random.chance(0.5)) {
        // Of the 3% of posts without a full header, half keep the title line and half begin
        // straight with the body.
        out += "# " + title + "\n\n";
    }
    const std::size_t blocks = 4 + random.below(14);
    for (std::size_t b = 0; b < blocks; ++b) {
        // Out of ten, one value each gives a heading, a code block and a list; the other seven
        // give a paragraph.
        const std::size_t kind = random.below(10);
        if (kind == 0) {
            out += "## ";
            append_words(out, g, random, 2 + random.below(4));
            out += "\n\n";
        } else if (kind == 1) {
            append_code_block(out, g, random);
        } else if (kind == 2) {
            append_list(out, g, random);
        } else {
            append_paragraph(out, g, random);
        }
    }
    // A few posts carry a rare word, for searches with few hits.
    if (random.chance(0.002))
        out += "See also the quasar notes.\n";
    if (random.chance(0.05))
        out.pop_back(); // no line feed after the last line
    return out;
}

// Returns the file name and leaves the same text without ".md" in `title`, for post_text to use as
// the heading.
std::string post_name(const generator& g, random_bits& random, std::size_t index, std::string& title)
{
    title.clear();
    if (random.chance(0.05)) {
        title = std::string(cjk_words[random.below(20)]) + cjk_words[random.below(20)];
    } else {
        const std::size_t words = 1 + random.below(4);
        for (std::size_t w = 0; w < words; ++w) {
            if (w > 0)
                title += random.chance(0.1) ? " " : "-";
            title += g.v.words[g.word_rank.pick(random)];
        }
    }
    // The index is what makes names unique: two posts may draw the same words for the same folder,
    // and write_file would then overwrite the first. Post 42 might become "linux-file-42.md".
    title += '-' + std::to_string(index);
    return title + ".md";
}

// Reports errno, so call it before anything else can change that. It ends the process, and callers
// rely on it not returning: write_file goes on to use the descriptor after its check.
void fail(const std::string& what)
{
    std::fprintf(stderr, "make_site: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

void make_folder(const std::string& path)
{
    // An existing folder is accepted, both for a repeated run into the same DIR and because
    // make_folders can list a path twice. The parent must already exist.
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        fail(path);
}

void write_file(const std::string& path, const std::string& bytes, std::time_t modified)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        fail(path);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail(path);
    // Access and modification time, in that order, both on the whole second. They are set after
    // the write, which would otherwise move the modification time to now.
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    if (::futimens(fd, times) != 0)
        fail(path);
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_site DIR N [SEED]\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;

    random_bits random{seed};
    generator g;
    // The vocabulary and the folders draw from one stream, so swapping these two calls, or adding
    // a draw to either, changes every site.
    g.v = make_vocabulary(random);
    g.folders = make_folders(random);
    g.folder_rank = zipf_table(g.folders.size(), 0.8);

    make_folder(root);
    write_file(root + "/config.xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n\t<url>https://example.org/</url>\n</config>\n",
               1700000000);
    const std::string postdir = root + "/_post/";
    make_folder(postdir);
    make_folder(postdir + "_tag");
    for (const std::string& folder : g.folders)
        make_folder(postdir + folder);

    // A checkout gives whole batches of files the same second.
    const std::time_t modified_pool[] = {1700000000, 1700000001, 1700000002, 1703000000,
                                         1706000007, 1710000003, 1710000004};
    std::string title;
    for (std::size_t i = 0; i < count; ++i) {
        // Each post gets its own generator, seeded from SEED and its index, so post i comes out
        // the same whatever N is and however many numbers earlier posts used. The multiplier sets
        // the starting states of neighbouring seeds about 1.1e12 apart, far more than the number
        // of posts.
        random_bits post_random{seed * 0x100000001B3ull + i};
        const std::string name = post_name(g, post_random, i, title);
        // One post in twenty lies directly in _post/. The others favour folders early in the list,
        // so the first main class and its sub classes are the fullest.
        const std::string folder = post_random.chance(0.05) ? std::string() : g.folders[g.folder_rank.pick(post_random)] + "/";
        const std::time_t modified = modified_pool[post_random.below(sizeof modified_pool / sizeof *modified_pool)];
        write_file(postdir + folder + name, post_text(g, post_random, title), modified);
    }
    return 0;
}
