// The checks and texts of the HTTP client that do not touch libcurl.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "result.h"
#include "system/http/http.h"

namespace morvellan_server::system::http::internal {

// Refuses a method or header name that is no HTTP token and a header value holding CR, LF or NUL,
// naming the header but never showing its value.
Status check_request(const Request& request);

// The list for CURLOPT_NOPROXY: the loopback names, then the environment's no_proxy (curl reads
// the environment's list only when the option is unset).
std::string no_proxy_list();

// The text without the URL's user part and query.
std::string without_secrets(std::string text, std::string_view url);

// "250 ms", "30 s".
std::string describe(std::chrono::milliseconds limit);

}  // namespace morvellan_server::system::http::internal
