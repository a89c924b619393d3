// Parsing of the command line: long options only, a folder either the next
// word or after "=" ("--out public", "--out=public").
#include "publish/options.hpp"

#include <algorithm>

namespace {

std::string take_value(const std::string& name, const std::string* inline_value,
                       const std::vector<std::string>& words, std::size_t& i)
{
    if (inline_value != nullptr)
        return *inline_value;
    if (i + 1 >= words.size())
        throw publish_usage_error(name + ": needs a folder");
    return words[++i];
}

} // namespace

publish_options parse_publish_options(const std::vector<std::string>& words)
{
    publish_options options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const std::string value_after = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        const std::string* inline_value = equals == std::string::npos ? nullptr : &value_after;
        const bool takes_value = name == "--root" || name == "--out";
        if (!takes_value && inline_value != nullptr)
            throw publish_usage_error(name + ": takes no value");
        if (name == "--root")
            options.root = take_value(name, inline_value, words, i);
        else if (name == "--out")
            options.out = take_value(name, inline_value, words, i);
        else if (name == "--no-update")
            options.update = false;
        else if (name == "--quiet" || name == "-q")
            options.quiet = true;
        else if (name == "--help" || name == "-h")
            options.help = true;
        else if (name == "--version")
            options.version = true;
        else
            throw publish_usage_error(word + ": unknown option (see --help)");
    }
    if (options.root.empty())
        throw publish_usage_error("--root: needs a folder");
    if (options.out.empty() && words.end() != std::find(words.begin(), words.end(), "--out="))
        throw publish_usage_error("--out: needs a folder");
    return options;
}

const char* publish_usage_text()
{
    return "Usage: mdindex-publish [--root DIR] [--out DIR] [--no-update] [--quiet]\n"
           "Writes a complete static site into OUT: the front end with its libraries, the\n"
           "index files, the posts and every other file of the site root, feed.xml, a\n"
           "_headers file and gzip copies. Only what changed is written; what is gone is removed.\n"
           "\n"
           "  --root DIR    the site root (default: the current folder)\n"
           "  --out DIR     the folder to write (default: ROOT/public)\n"
           "  --no-update   do not run the update of the site first\n"
           "  --quiet       no summary line, no progress line\n"
           "  --help        this text\n"
           "  --version     the version\n";
}
