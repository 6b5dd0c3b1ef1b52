// Whether a URL reaches this machine only, read by libcurl's own URL parser.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "system/http/http.h"

namespace morvellan_server::system::http {
namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The part's text, or none when the URL has no such part.
std::optional<std::string> part_of(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

bool local_http(std::string_view url) {
    // libcurl reads a C string: an embedded NUL would hide the rest from the check.
    if (url.find('\0') != std::string_view::npos) return false;
    const std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    if (!parsed) return false;
    if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
    if (part_of(parsed.get(), CURLUPART_SCHEME) != "http") return false;
    for (const CURLUPart secret :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_ZONEID, CURLUPART_QUERY, CURLUPART_FRAGMENT})
        if (part_of(parsed.get(), secret)) return false;
    const std::optional<std::string> host = part_of(parsed.get(), CURLUPART_HOST);
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace morvellan_server::system::http
