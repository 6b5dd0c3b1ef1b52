// The HTTP agent, the manifest's records and its fetch.
#include <string>
#include <string_view>
#include <utility>

#include "json/codec.h"
#include "json/record.h"
#include "updates/release.h"
#include "version.h"

namespace morvellan::updates::release {

namespace json = morvellan_server::json;
using morvellan_server::Error;
using morvellan_server::fail;

MV_JSON_RECORD(Asset) {
    using T = Asset;
    static const auto d = json::record<T>("Asset", {
                                                       json::required<&T::name>("name"),
                                                       json::required<&T::browser_download_url>("browser_download_url"),
                                                       json::optional_defaulted<&T::digest>("digest"),
                                                       json::optional_defaulted<&T::signature>("signature"),
                                                   });
    return d;
}

MV_JSON_RECORD(Release) {
    using T = Release;
    static const auto d = json::record<T>("Release", {
                                                         json::required<&T::tag_name>("tag_name"),
                                                         json::optional_defaulted<&T::body>("body"),
                                                         json::defaulted<&T::withdrawn>("withdrawn"),
                                                         json::required<&T::assets>("assets"),
                                                     });
    return d;
}

http::Request http_agent(std::chrono::seconds limit, std::string url, const std::string& ca_file) {
    http::Request request;
    request.url = std::move(url);
    request.headers = {{"User-Agent", "Morvellan/" + std::string(morvellan_server::kAppVersion)}};
    request.connect_limit = limit;
    request.whole_limit = limit;
    request.max_redirects = kMaxRedirects;
    request.https_only = true;
    request.ca_file = ca_file;
    return request;
}

Result<http::Reply> open_ok(http::Client& client, http::Request request) {
    http::Reply reply = MV_TRY(client.open(std::move(request)));
    const int status = reply.status();
    if (status / 100 == 2) return reply;
    std::string text = "The server answered " + std::to_string(status);
    if (const auto phrase = http::reason_phrase(status)) text += " " + std::string(*phrase);
    return fail(text);
}

Result<Release> read_release(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    // The record reader also takes the array form; a manifest is one object.
    if (first != std::string_view::npos && text[first] == '[')
        return fail("invalid type: sequence, expected struct Release");
    return json::from_text<Release>(text);
}

Result<Manifest> fetch_manifest(http::Client& client, const std::string& endpoint, std::chrono::seconds limit,
                                const std::string& ca_file) {
    const auto unreachable = [](Error e) { return fail("Could not reach the update server: " + e.message); };
    if (endpoint.empty()) return fail("Could not reach the update server: this build has no update server");
    http::Request request = http_agent(limit, endpoint + "/latest.json", ca_file);
    request.body_cap = kManifestCap;
    request.over_cap = http::OverCap::Cut;
    http::Reply reply = MV_TRY_WITH(open_ok(client, std::move(request)), unreachable);
    http::Body body = MV_TRY_WITH(reply.read_whole(), unreachable);
    if (body.cut) return fail("The update server sent an unreadable release:the release is larger than 10 MiB");
    Release release = MV_TRY_WITH(read_release(body.bytes), [](Error e) {
        return fail("The update server sent an unreadable release:" + e.message);
    });
    return Manifest{std::move(release), std::move(body.bytes)};
}

}  // namespace morvellan::updates::release
