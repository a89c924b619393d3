// Which Host a request may name. A page of another site can make the browser
// resolve its own name to 127.0.0.1 (DNS rebinding) and then read the preview
// as its own origin; naming the server by a name it does not know is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The names and addresses a Host header may give, the port aside: loopback
// names (localhost, NAME.localhost) and addresses (127.0.0.0/8, ::1), the
// address the server is bound to, and the names given with --allow-host.
struct allowed_hosts {
    std::string bound_address;
    std::vector<std::string> names;
};

// True when the Host header value `host` names this server.
bool host_is_allowed(std::string_view host, const allowed_hosts& allowed);
