// Parsing of the command line: long options only, a folder either the next
// word or after "=" ("--out public", "--out=public").
#include "publish/options.hpp"

#include "io/option_word.hpp"

#include <algorithm>

namespace {

// `i` is passed on by reference, so a folder given as the next word can be stepped over and the
// loop in parse_publish_options does not read it as an option. No value at all becomes a usage
// error naming the option.
std::string take_value(const option_word& option, const std::vector<std::string>& words, std::size_t& i)
{
    const std::optional<std::string> value = option_value(option, words, i);
    if (!value)
        throw publish_usage_error(option.name + ": needs a folder");
    return *value;
}

} // namespace

// Each word that is not an option's value must be an option, so `words` has to come without the
// program's name. The last of a repeated option counts: "--out a --out b" leaves "b". --help does
// not end the loop, so a bad word after it still throws.
publish_options parse_publish_options(const std::vector<std::string>& words)
{
    publish_options options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const option_word option = split_option_word(word);
        const std::string& name = option.name;
        const bool takes_value = name == "--root" || name == "--out";
        if (!takes_value && option.inline_value)
            throw publish_usage_error(name + ": takes no value");
        if (name == "--root")
            options.root = take_value(option, words, i);
        else if (name == "--out")
            options.out = take_value(option, words, i);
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
    // The default is ".", so this is empty only when the command line gave an empty value.
    if (options.root.empty())
        throw publish_usage_error("--root: needs a folder");
    // An empty `out` also stands for the default folder, so the value alone cannot show that
    // "--out=" was typed; the words themselves are searched for it.
    if (options.out.empty() && words.end() != std::find(words.begin(), words.end(), "--out="))
        throw publish_usage_error("--out: needs a folder");
    return options;
}

// A string literal: the pointer stays valid for the whole run and is not to be freed.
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
