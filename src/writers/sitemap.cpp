// Writes sitemap.xml, a Sitemaps 0.9 document, in the site root. The query
// part of each address is a file path that may hold any byte, so it is
// percent-encoded before the whole address is escaped for XML.
#include "writers/sitemap.hpp"

#include "catalogue/site_layout.hpp"
#include "io/config.hpp"
#include "io/output_file.hpp"
#include "io/report.hpp"
#include "writers/xml_text.hpp"

#include <iostream>

namespace {

// The Sitemaps protocol's limits for one file; a search engine may ignore a
// larger site map, but the front end's pages are all still listed in it.
constexpr std::size_t max_entries = 50000;
constexpr std::size_t max_bytes = 52428800; // 50 MiB, uncompressed

struct sitemap_text {
    std::string site_address; // config.url, used as written
    std::string date;         // the date of the most recent post update
    output_file file;
    std::string entry;
    std::size_t entries = 0;
    std::size_t bytes = 0;
};

void append_text(sitemap_text& map, std::string_view text)
{
    map.bytes += text.size();
    write_output(map.file, text);
}

// The children follow the order the Sitemaps schema requires.
void append_entry(sitemap_text& map, std::string_view address, std::string_view priority)
{
    std::string& entry = map.entry;
    entry = "\t<url>\n\t\t<loc>";
    xml_escape(address, entry);
    entry += "</loc>\n\t\t<lastmod>";
    xml_escape(map.date, entry);
    entry += "</lastmod>\n\t\t<changefreq>weekly</changefreq>\n\t\t<priority>";
    entry += priority;
    entry += "</priority>\n\t</url>\n";
    ++map.entries;
    append_text(map, entry);
}

// A warning, not a failure: the file is complete and the run's status stays as it is.
void warn_when_over_limits(const sitemap_text& map)
{
    if (map.entries <= max_entries && map.bytes <= max_bytes)
        return;
    report_warning(map.file.target, std::to_string(map.entries) + " entries / " +
                                        std::to_string(map.bytes) +
                                        " bytes exceed the Sitemaps limits (50,000 entries, 50 MB); "
                                        "search engines may ignore it");
}

void append_page_entry(sitemap_text& map, std::string_view query, std::string_view priority)
{
    append_entry(map, map.site_address + std::string(query), priority);
}

// `query` is "?class=" or "?tag="; `list_path` is the path of the post list it names.
void append_list_entry(sitemap_text& map, std::string_view query, std::string_view list_path,
                       std::string_view priority)
{
    std::string address = map.site_address;
    address += query;
    percent_encode_path(list_path, address);
    append_entry(map, address, priority);
}

} // namespace

void output_sitemap(const std::string& postdir, const string_list& main_classes,
                   const string_lists& sub_classes, const string_list& tag_names,
                   std::string_view latest_update)
{
    sitemap_text map;
    // Looked up before sitemap.xml is opened: without a site address the
    // previous site map is kept as it is.
    map.site_address = site_address(read_config(std::string(config_file_name)), std::string(config_file_name));
    map.date = latest_update.substr(0, 10);
    if (!open_output(map.file, std::string(sitemap_file_name)))
        return;

    append_text(map, xml_prolog(xml_declaration::sitemap));
    append_text(map, "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n");
    append_page_entry(map, "", "1");
    for (const char* page : {"?do=class", "?do=tag", "?do=archive", "?do=about"})
        append_page_entry(map, page, "0.9");
    for (const std::string& name : main_classes)
        append_list_entry(map, "?class=", class_list_path(postdir, name), "0.8");
    for (const std::string& tag : tag_names)
        append_list_entry(map, "?tag=", tag_list_path(postdir, tag), "0.8");
    std::string sub_name;
    for (std::size_t c = 0; c < sub_classes.size(); ++c) {
        for (const std::string& name : sub_classes[c]) {
            sub_name = name;
            slash_transform(sub_name);
            append_list_entry(map, "?class=", class_list_path(postdir, main_classes[c] + "/" + sub_name),
                              "0.6");
        }
    }
    append_text(map, "</urlset>");
    if (commit_output(map.file))
        warn_when_over_limits(map);
}

void gen_sitemap(const std::string& postdir, const post_catalogue& catalogue, const string_list& tag_names,
                 const settled_posts& posts)
{
    std::string_view latest;
    if (posts.post_count() != 0)
        latest = catalogue.md_updates[index_of(posts.post_at_position(catalogue_position{}))];
    output_sitemap(postdir, catalogue.main_classes, catalogue.sub_classes, tag_names, latest);
}
