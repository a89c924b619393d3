// Parsing of the command line: long options only, each value either the next
// word or after "=" ("--port 8080", "--port=8080").
#include "serve/options.hpp"

#include "io/report.hpp"

#include <charconv>

namespace {

unsigned short parse_port(const std::string& text)
{
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535)
        throw error_stop(text, "not a port number (0 to 65535)");
    return static_cast<unsigned short>(value);
}

// The value of an option that takes one, from "--name=value" or the next word.
std::string take_value(const std::string& name, const std::string* inline_value,
                       const std::vector<std::string>& words, std::size_t& i)
{
    if (inline_value != nullptr)
        return *inline_value;
    if (i + 1 >= words.size())
        throw error_stop(name, "needs a value");
    return words[++i];
}

// A name a Host header may give: letters, digits, '-', '.', or an IP address
// (IPv6 in brackets or not); a port is not part of it.
std::string checked_host_name(const std::string& text)
{
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:[]") ==
                                            std::string::npos;
    if (!plain)
        throw error_stop(text, "not a host name or address");
    return text;
}

} // namespace

serve_options parse_options(const std::vector<std::string>& words)
{
    serve_options options;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        const std::string value_after = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        const std::string* inline_value = equals == std::string::npos ? nullptr : &value_after;
        const bool is_flag = name == "--no-watch" || name == "--log" || name == "--help" || name == "--version";
        if (is_flag && inline_value != nullptr)
            throw error_stop(name, "takes no value");
        if (name == "--root")
            options.root = take_value(name, inline_value, words, i);
        else if (name == "--bind")
            options.bind = take_value(name, inline_value, words, i);
        else if (name == "--port")
            options.port = parse_port(take_value(name, inline_value, words, i));
        else if (name == "--allow-host")
            options.allowed_hosts.push_back(checked_host_name(take_value(name, inline_value, words, i)));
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
    if (options.root.empty())
        throw error_stop("--root", "needs a folder");
    return options;
}

const char* usage_text()
{
    return "Usage: mdindex-serve [--root DIR] [--bind ADDR] [--port N] [--allow-host NAME]... [--no-watch] [--log]\n"
           "Serves a site root (a folder with config.xml and _post/) for preview, with\n"
           "search at /search?q=KEYWORD; indexes it at start when the index lags behind,\n"
           "and runs `mdindex update` when a post changes.\n"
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
