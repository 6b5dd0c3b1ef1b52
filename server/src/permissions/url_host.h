// The host a URL reaches, read the way the agent CLIs' URL parser reads it for http and https.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvellan_server::permissions {

// The host in lower case, one trailing dot dropped, an IPv4 address in dotted decimal and an IPv6
// address in brackets in its shortest form. Tabs and line feeds are dropped, "\" counts as "/",
// the slashes after "http:" or "https:" are optional, the user part runs to the last "@" of the
// authority and the host is percent-decoded. A text without a scheme is taken as host, port and
// path. None when the host cannot be read: empty, not plain ASCII, holding a character a host may
// not hold, a malformed address or port. The rules treat such a host as the worst case.
std::optional<std::string> url_host(std::string_view url);

}  // namespace morvellan_server::permissions
