// Host values are compared without their port, case-insensitively, with a
// final dot of a name dropped; an IPv6 address stands in brackets.
#include "serve/host_check.hpp"

#include "serve/net.hpp"

#include <algorithm>
#include <cctype>

namespace {

std::string lower_case(std::string_view text)
{
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// An empty text counts as all digits, so a host with a bare trailing colon, such as "name:",
// passes as one without a port.
bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The host part of a Host value, or empty when it is malformed.
std::string host_part(std::string_view host)
{
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos)
            return {};
        const std::string_view after = name.substr(close + 1);
        if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1))))
            return {};
        // For "[::1]:8080" `close` is 4, so three characters from index 1 give "::1", without the
        // brackets.
        return lower_case(name.substr(1, close - 1));
    }
    const std::size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) {
        // A second colon means an IPv6 address without brackets, whose last group would pass for a
        // port: "::1" is refused here.
        if (!all_digits(name.substr(colon + 1)) || name.substr(0, colon).find(':') != std::string_view::npos)
            return {};
        name = name.substr(0, colon);
    }
    // Done after the port is cut, so "name.:80" loses its dot too; a lone "." becomes empty and is
    // refused.
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return lower_case(name);
}

bool is_loopback(const std::string& name)
{
    // ".localhost" has 10 characters; requiring more keeps the subtraction from wrapping and
    // demands a label before the dot.
    if (name == "localhost" || (name.size() > 10 && name.compare(name.size() - 10, 10, ".localhost") == 0))
        return true;
    boost::system::error_code error;
    const net::ip::address address = net::ip::make_address(name, error);
    return !error && address.is_loopback();
}

// Compares parsed addresses, not text, so "0:0:0:0:0:0:0:1" equals "::1"; a name that is no
// address matches nothing.
bool same_address(const std::string& name, const std::string& bound)
{
    boost::system::error_code error;
    const net::ip::address a = net::ip::make_address(name, error);
    if (error)
        return false;
    const net::ip::address b = net::ip::make_address(bound, error);
    return !error && a == b;
}

} // namespace

bool host_is_allowed(std::string_view host, const allowed_hosts& allowed)
{
    const std::string name = host_part(host);
    // Must precede the comparisons below: a malformed entry in `allowed.names` also gives an empty
    // host part, which would equal a malformed Host.
    if (name.empty())
        return false;
    if (is_loopback(name) || same_address(name, allowed.bound_address))
        return true;
    return std::any_of(allowed.names.begin(), allowed.names.end(),
                       [&name](const std::string& given) { return host_part(given) == name; });
}
