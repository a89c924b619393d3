/*
 * Works out the complete index of the site in the working directory by slow, literal steps and
 * writes it to disk. A scan of the post tree gives parallel sequences in which one position stands
 * for one post; the headers add dates and tags, and two exchange sorts then move all sequences
 * together. Each list is written from positions in the order current at that moment, so the order
 * of the steps decides the output. The class, tag and sitemap parts all build on the order left by
 * the second sort.
 */
#include "expected_lists.hpp"
#include "reference_update.hpp"

#include "reference.hpp"
#include "test_support.hpp"
#include "writers/xml_text.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fstream>
#include <sstream>

namespace testkit {

namespace {

// symlink_status looks at the link itself and status at what it leads to, so both together mean a
// link to a folder. A dangling link gives false, since its error is dropped and it is no folder.
bool is_linked_folder(const fs::directory_entry& entry)
{
    boost::system::error_code ignored;
    return fs::is_symlink(entry.symlink_status()) && fs::is_directory(entry.status(ignored));
}

// status follows links, so a link to a regular file counts as a post. The ending is matched by
// case: "a.md" passes and "a.MD" does not. The size test keeps the subtraction from wrapping below
// zero on short names.
bool is_post(const fs::directory_entry& entry)
{
    boost::system::error_code ignored;
    const std::string name = entry.path().filename().string();
    return !fs::is_directory(entry.status(ignored)) && fs::is_regular_file(entry.status(ignored)) &&
           name.size() >= 3 && name.substr(name.size() - 3) == ".md";
}

// Takes in the posts of all folders below, in the order of the walk. The paths go through the same
// slash_transform as in reference_scan, because positions_of compares them as exact text.
string_list posts_below(const std::string& folder)
{
    string_list paths;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (is_post(*it)) {
            std::string path = it->path().string();
            slash_transform(path);
            paths.push_back(path);
        }
    }
    return paths;
}

std::string escaped(const std::string& value)
{
    std::string out;
    xml_escape(value, out);
    return out;
}

using reference_posts = post_sequences;

std::string item_line(const reference_posts& posts, std::size_t p)
{
    return expected_item_line(posts, p);
}

const std::string& declaration = xml_declaration;

void write_list(const std::string& path, const reference_posts& posts, const std::vector<std::size_t>& positions)
{
    // The count comes from the positions, so it matches the item lines that follow. The text ends
    // without a line feed after the last tag.
    std::string text = declaration + "<data>\n\t<num>" + std::to_string(positions.size()) + "</num>\n\t<mdfile>\n";
    for (const std::size_t p : positions)
        text += item_line(posts, p);
    write_file(path, text + "\t</mdfile>\n</data>");
}

// The positions of `paths` in the catalogue, by a front-to-back search, in
// catalogue order; paths that are no post are left out.
std::vector<std::size_t> positions_of(const string_list& paths, const string_list& files)
{
    std::vector<std::size_t> positions;
    for (const std::string& path : paths) {
        for (std::size_t p = 0; p < files.size(); ++p) {
            if (files[p] == path) {
                positions.push_back(p);
                break;
            }
        }
    }
    // The matches come in the order of `paths`, which is that of a folder walk. With files c, a, b
    // and paths b, c the search gives 2, 0, and sorting makes it 0, 2. The positions hold only for
    // the present order of the files, so they must be looked up again after a sort.
    std::sort(positions.begin(), positions.end());
    return positions;
}

std::string percent_encoded(const std::string& path)
{
    std::string out;
    percent_encode_path(path, out);
    return out;
}

// The location is escaped for XML here, so callers pass it with only its percent encoding done.
// The priority goes in as it is.
std::string sitemap_entry(const std::string& loc, const std::string& date, const char* priority)
{
    return "\t<url>\n\t\t<loc>" + escaped(loc) + "</loc>\n\t\t<lastmod>" + escaped(date) +
           "</lastmod>\n\t\t<changefreq>weekly</changefreq>\n\t\t<priority>" + priority + "</priority>\n\t</url>\n";
}

} // namespace

// One walk collects posts and class folders together, and it must meet a folder before what lies
// inside it, so that a main class is known when its sub folders turn up. Posts outside any class
// folder are collected as well.
scanned reference_scan()
{
    scanned s;
    for (fs::recursive_directory_iterator it("_post/"), end; it != end; ++it) {
        boost::system::error_code ignored;
        const std::string name = it->path().filename().string();
        if (fs::is_directory(it->status(ignored))) {
            // A linked folder makes no class, and the walk does not go into it, as the iterator
            // does not follow folder links by default.
            if (is_linked_folder(*it))
                continue;
            if (it.depth() == 0) {
                if (name != "_tag") {
                    // Both lists grow together, so that sub_classes[c] belongs to main_classes[c]
                    // even when the class has no sub folders.
                    s.main_classes.push_back(name);
                    s.sub_classes.emplace_back();
                }
                continue;
            }
            // "_post/a/b/c" is cut to "a/b/c", which gives main class "a" and sub class "b/c", so
            // deeper folders become sub classes of their own. Folders below "_tag" match no main
            // class and are dropped.
            const std::string relative = it->path().string().substr(std::string("_post/").size());
            const auto slash = relative.find('/');
            const std::string main = relative.substr(0, slash);
            for (std::size_t c = 0; c < s.main_classes.size(); ++c)
                if (s.main_classes[c] == main)
                    s.sub_classes[c].push_back(relative.substr(slash + 1));
            continue;
        }
        if (!is_post(*it))
            continue;
        // Updates, files and titles each get one entry per post in this block; a way out between
        // them would shift the positions of all later posts.
        s.md_updates.push_back(time2str(fs::last_write_time(it->path())));
        std::string path = it->path().string();
        slash_transform(path);
        s.md_files.push_back(path);
        // Only the last ending goes, so "a.b.md" has the title "a.b".
        std::string title = name.substr(0, name.rfind('.'));
        slash_transform(title);
        s.md_titles.push_back(title);
    }
    // Each class is walked afresh, so its list also holds the posts of its sub folders, and the
    // list of "b" those of "b/c".
    for (std::size_t c = 0; c < s.main_classes.size(); ++c) {
        s.class_md_files.push_back(posts_below("_post/" + s.main_classes[c]));
        s.sub_class_md_files.emplace_back();
        for (const std::string& sub : s.sub_classes[c])
            s.sub_class_md_files[c].push_back(posts_below("_post/" + s.main_classes[c] + "/" + sub));
    }
    return s;
}

// Sorts by key with the greatest first and applies every swap to the other four sequences, which
// must be as long as the key.
void literal_exchange_sort(string_list& key, string_list& second, string_list& third,
                           string_lists& fourth, string_list& fifth)
{
    const std::size_t n = key.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j + 1 < n - i; ++j) {
            // Not greater: std::string compares bytes as unsigned values.
            if (key[j].compare(key[j + 1]) <= 0) {
                // Equal keys change places too, so the order of ties depends on how many passes
                // meet them: 2a, 2b alone end as 2b, 2a, while 2a, 2b, 1 are swapped twice and end
                // as 2a, 2b, 1. A library sort or a strict comparison would give other lists.
                std::swap(key[j], key[j + 1]);
                std::swap(second[j], second[j + 1]);
                std::swap(third[j], third[j + 1]);
                std::swap(fourth[j], fourth[j + 1]);
                std::swap(fifth[j], fifth[j + 1]);
            }
        }
    }
}

std::string reference_update()
{
    const scanned tree = reference_scan();
    std::string out;
    // Without posts nothing is written at all, and the code below can count on a first post.
    if (tree.md_files.empty())
        return out;
    reference_posts posts{tree.md_files, tree.md_titles, {}, tree.md_updates, {}};

    std::string classes = declaration + "<data>\n";
    for (std::size_t c = 0; c < tree.main_classes.size(); ++c) {
        classes += "\t<class>\n\t\t<main>" + escaped(tree.main_classes[c]) + "</main>\n\t\t<sub>\n";
        // The name is copied because slash_transform changes it in place, while the folder paths
        // further down need it as scanned.
        for (std::string sub : tree.sub_classes[c]) {
            slash_transform(sub);
            classes += "\t\t\t<item>" + escaped(sub) + "</item>\n";
        }
        classes += "\t\t</sub>\n\t</class>\n";
    }
    write_file("_post/class.xml", classes + "</data>");

    for (const std::string& path : posts.files) {
        std::ifstream in(path, std::ios::binary);
        // A post that cannot be opened is reported but not skipped: its header is read from empty
        // text, so dates and tags still get an entry and stay in step with the files.
        if (!in)
            out += "md file open failed!\n";
        std::ostringstream bytes;
        if (in)
            bytes << in.rdbuf();
        const reference::header header = reference::read_header(bytes.str());
        posts.dates.push_back(header.date);
        posts.tags.push_back(header.tags);
    }

    // These positions name places, not posts, so the same row 0, 1, 2 and so on serves both sorted
    // lists.
    std::vector<std::size_t> all(posts.files.size());
    for (std::size_t p = 0; p < all.size(); ++p)
        all[p] = p;
    literal_exchange_sort(posts.dates, posts.updates, posts.files, posts.tags, posts.titles);
    write_list("_post/archive.xml", posts, all);
    // This sort starts from the order by date, and that order has a say in how equal updates end
    // up, so the two sorts cannot change places.
    literal_exchange_sort(posts.updates, posts.dates, posts.files, posts.tags, posts.titles);
    write_list("_post/mdfiles.xml", posts, all);

    for (std::size_t c = 0; c < tree.main_classes.size(); ++c) {
        write_list("_post/" + tree.main_classes[c] + "/mdfiles.xml", posts,
                   positions_of(tree.class_md_files[c], posts.files));
        for (std::size_t s = 0; s < tree.sub_classes[c].size(); ++s)
            write_list("_post/" + tree.main_classes[c] + "/" + tree.sub_classes[c][s] + "/mdfiles.xml", posts,
                       positions_of(tree.sub_class_md_files[c][s], posts.files));
    }

    string_list tag_names;
    std::vector<std::vector<std::size_t>> tag_posts;
    for (std::size_t p = 0; p < posts.files.size(); ++p) {
        for (const std::string& tag : posts.tags[p]) {
            const auto found = std::find(tag_names.begin(), tag_names.end(), tag);
            // When the tag is new, k equals the old size, which is the very index the two appends
            // below fill. Tags are thus numbered by first appearance, and a post that names one
            // twice is listed and counted twice.
            const auto k = static_cast<std::size_t>(found - tag_names.begin());
            if (found == tag_names.end()) {
                tag_names.push_back(tag);
                tag_posts.emplace_back();
            }
            tag_posts[k].push_back(p);
        }
    }
    std::string tag_index = declaration + "<data>\n";
    for (std::size_t k = 0; k < tag_names.size(); ++k)
        tag_index += "\t<item number=\"" + std::to_string(tag_posts[k].size()) + "\" >" + escaped(tag_names[k]) +
                     "</item>\n";
    write_file("_post/tag.xml", tag_index + "</data>");
    for (std::size_t k = 0; k < tag_names.size(); ++k) {
        // A name with a slash or a null character cannot be a single file name, so such a tag gets
        // no list, though it still stands in tag.xml and in the sitemap.
        if (tag_names[k].find('/') == std::string::npos && tag_names[k].find('\0') == std::string::npos)
            write_list("_post/_tag/" + tag_names[k] + ".xml", posts, tag_posts[k]);
    }

    boost::property_tree::ptree config;
    boost::property_tree::read_xml("config.xml", config);
    // Throws when the setting is absent; the index files are on disk by then, but the sitemap is
    // not.
    const std::string url = config.get<std::string>("config.url");
    // The updates are sorted with the greatest first, so the front one is the latest; its first
    // ten characters serve as the date of every sitemap entry.
    const std::string date = posts.updates.front().substr(0, 10);
    std::string map = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
    map += sitemap_entry(url, date, "1");
    for (const char* page : {"?do=class", "?do=tag", "?do=archive", "?do=about"})
        map += sitemap_entry(url + page, date, "0.9");
    for (const std::string& name : tree.main_classes)
        map += sitemap_entry(url + "?class=" + percent_encoded("_post/" + name + "/mdfiles.xml"), date, "0.8");
    for (const std::string& tag : tag_names)
        map += sitemap_entry(url + "?tag=" + percent_encoded("_post/_tag/" + tag + ".xml"), date, "0.8");
    for (std::size_t c = 0; c < tree.sub_classes.size(); ++c) {
        for (std::string sub : tree.sub_classes[c]) {
            slash_transform(sub);
            map += sitemap_entry(url + "?class=" + percent_encoded("_post/" + tree.main_classes[c] + "/" + sub +
                                                                    "/mdfiles.xml"),
                                 date, "0.6");
        }
    }
    write_file("sitemap.xml", map + "</urlset>");
    // Holds one line for each post that could not be opened, and is empty when all were read.
    return out;
}

} // namespace testkit
