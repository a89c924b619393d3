// Parsing of the command line: long options only, each value either the next
// word or after "=" ("--port 8080", "--port=8080").
#include "serve/options.hpp"

#include "io/option_word.hpp"
#include "io/report.hpp"

#include <charconv>

namespace {

// Parses into a wider unsigned first, so that a number beyond the port range is still seen as such
// and refused rather than wrapped by the narrowing cast.
unsigned short parse_port(const std::string& text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text: "80x" parses as 80 but stops at the x and is
    // refused. A sign is refused too, since from_chars takes none for an unsigned value. 65535
    // passes, 65536 does not.
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535)
        throw error_stop(text, "not a port number (0 to 65535)");
    return static_cast<unsigned short>(value);
}

// The value of an option that takes one, from "--name=value" or the next word.
std::string take_value(const option_word& option, const std::vector<std::string>& words, std::size_t& i)
{
    // The index is the loop counter of parse_options, taken by reference so that a value found in
    // the next word can be stepped over there instead of being read as an option.
    const std::optional<std::string> value = option_value(option, words, i);
    if (!value)
        throw error_stop(option.name, "needs a value");
    return *value;
}

// A name a Host header may give: letters, digits, '-', '.', or an IP address
// (IPv6 in brackets or not); a port is not part of it.
std::string checked_host_name(const std::string& text)
{
    // The empty text needs its own test, because find_first_not_of finds nothing wrong in it.
    // Colons and brackets are let in for IPv6: "[::1]" passes, "my_host" does not.
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:[]") ==
                                            std::string::npos;
    if (!plain)
        throw error_stop(text, "not a host name or address");
    return text;
}

} // namespace

// Expects the words without the program name, which would be refused as an unknown option. A
// repeated --root, --bind or --port keeps its last value, while --allow-host adds to the list.
// --help does not end the loop, so a bad word after it still throws.
serve_options parse_options(const std::vector<std::string>& words)
{
    serve_options options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const option_word option = split_option_word(word);
        const std::string& name = option.name;
        const bool is_flag = name == "--no-watch" || name == "--log" || name == "--help" || name == "--version";
        // Without this, "--no-watch=false" would turn watching off and drop the "false" unnoticed.
        if (is_flag && option.inline_value)
            throw error_stop(name, "takes no value");
        if (name == "--root")
            options.root = take_value(option, words, i);
        else if (name == "--bind")
            options.bind = take_value(option, words, i);
        else if (name == "--port")
            options.port = parse_port(take_value(option, words, i));
        else if (name == "--allow-host")
            options.allowed_hosts.push_back(checked_host_name(take_value(option, words, i)));
        else if (name == "--no-watch")
            options.watch = false;
        else if (name == "--log")
            options.log = true;
        else if (name == "--help" || name == "-h")
            options.help = true;
        else if (name == "--version")
            options.version = true;
        else
            throw error_stop(word, "unknown option (see --help)");
    }
    // Tested after the loop, so it judges the last --root given; the default "." passes.
    if (options.root.empty())
        throw error_stop("--root", "needs a folder");
    return options;
}

// The defaults named here repeat those of serve_options, so change both together.
const char* usage_text()
{
    return "Usage: mdindex-serve [--root DIR] [--bind ADDR] [--port N] [--allow-host NAME]... [--no-watch] [--log]\n"
           "Serves a site root (a folder with config.xml and _post/) for preview, with\n"
           "search at /search?q=KEYWORD; indexes it at start when the index lags behind,\n"
           "and updates the index (as `mdindex update` does) when a post changes.\n"
           "\n"
           "  --root DIR   the site root (default: the current folder)\n"
           "  --bind ADDR  the address to listen on (default: 127.0.0.1)\n"
           "  --port N     the port (default: 8080; 0 takes a free one)\n"
           "  --allow-host NAME\n"
           "               a name requests may give as their Host, beside the loopback\n"
           "               names and the bound address (repeatable)\n"
           "  --no-watch   do not watch the site nor run updates\n"
           "  --log        one line per request on standard error\n"
           "  --help       this text\n"
           "  --version    the version\n";
}
