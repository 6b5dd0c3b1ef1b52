#include "provider/api/config/models.h"

#include <algorithm>
#include <cctype>

#include "harness/agent/request/error_message/error_message.h"
#include "json/value.h"
#include "permissions/url_host.h"
#include "provider/api/config/keys.h"
#include "provider/api/config/provider_list.h"
#include "system/http/http.h"
#include "utf8/space.h"

namespace morvellan_server::provider::api::config {
namespace {

bool has_scheme(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "scheme://host:port" with the scheme lower-cased, the host read as the permission rules read
// it and the default port filled in; none for a text that is no plain http(s) URL (a backslash or
// a control character could make the host read here differ from the one reached).
std::optional<std::string> origin_of(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](char c) { return c == '\\' || static_cast<unsigned char>(c) <= 0x20; }))
        return std::nullopt;
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(url.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    const std::optional<std::string> host = permissions::url_host(url);
    if (!host) return std::nullopt;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // The port follows the last colon that is not inside an address in brackets.
    std::string_view port;
    const std::size_t close = authority.rfind(']');
    const std::size_t last = authority.rfind(':');
    if (last != std::string_view::npos && (close == std::string_view::npos || last > close))
        port = authority.substr(last + 1);
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    const std::string shown_port = port.empty() ? (scheme == "https" ? "443" : "80") : std::string(port);
    return scheme + "://" + *host + ":" + shown_port;
}

bool blank(const std::optional<std::string>& text) { return !text || utf8::trim_space(*text).empty(); }

// A saved provider's key serves only the service it was saved for.
std::optional<std::string> saved_key(const std::string& provider_id, std::string_view base) {
    const std::vector<ApiProvider> providers = read_providers();
    const auto it =
        std::find_if(providers.begin(), providers.end(), [&](const ApiProvider& p) { return p.id == provider_id; });
    if (it == providers.end()) return std::nullopt;
    const auto asked = origin_of(base);
    if (!asked || asked != origin_of(it->baseUrl)) return std::nullopt;
    return key_for_provider(*it);
}

std::optional<std::string> query_key(const ModelsQuery& query, std::string_view base) {
    if (!blank(query.key)) return std::string(utf8::trim_space(*query.key));
    if (!blank(query.keyEnv)) {
        ApiProvider named;
        named.keyEnv = query.keyEnv;
        return key_for_provider(named);
    }
    if (query.providerId) return saved_key(*query.providerId, base);
    return std::nullopt;
}

}  // namespace

std::vector<cli_info::ModelOption> api_models() {
    std::vector<cli_info::ModelOption> out;
    for (const ApiProvider& provider : read_providers()) {
        if (!provider.enabled) continue;
        for (const ApiModel& model : provider.models) {
            cli_info::ModelOption option;
            option.id = provider.id + "/" + model.id;
            option.label = model.name ? *model.name : model.id;
            out.push_back(std::move(option));
        }
    }
    return out;
}

std::optional<std::string> default_model() {
    std::vector<cli_info::ModelOption> models = api_models();
    if (models.empty()) return std::nullopt;
    return std::move(models.front().id);
}

std::optional<std::pair<ApiProvider, std::string>> find_provider_model(std::string_view model) {
    std::vector<ApiProvider> providers = read_providers();
    for (std::size_t slash = model.find('/'); slash != std::string_view::npos; slash = model.find('/', slash + 1)) {
        const std::string_view id = model.substr(0, slash);
        const auto it =
            std::find_if(providers.begin(), providers.end(), [&](const ApiProvider& p) { return p.id == id; });
        if (it != providers.end()) return std::pair{std::move(*it), std::string(model.substr(slash + 1))};
    }
    return std::nullopt;
}

Result<std::vector<ApiModel>> fetch_models(const ModelsQuery& query) { return fetch_models(query, kFetchLimit); }

Result<ModelsRequest> models_request(const ModelsQuery& query, std::chrono::milliseconds limit) {
    std::string_view trimmed = utf8::trim_space(query.baseUrl);
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    ModelsRequest out{.base = std::string(trimmed)};
    if (!has_scheme(out.base)) return fail("The base URL must start with http:// or https://");
    out.key = query_key(query, out.base);

    system::http::Request& request = out.request;
    request.url = out.base + "/models";
    if (out.key) request.headers.push_back(system::http::bearer(*out.key));
    for (const Header& header : query.headers) {
        // A blank row of the form is no header, as saving drops it too.
        const std::string_view name = utf8::trim_space(header.name);
        if (!name.empty()) request.headers.push_back({std::string(name), std::string(utf8::trim_space(header.value))});
    }
    request.connect_limit = limit;
    request.whole_limit = limit;
    request.max_redirects = 0;
    request.body_cap = kModelListCap;
    request.over_cap = system::http::OverCap::Cut;
    return out;
}

Result<std::vector<ApiModel>> fetch_models(const ModelsQuery& query, std::chrono::milliseconds limit) {
    ModelsRequest asked = MV_TRY(models_request(query, limit));
    const std::optional<std::string>& key = asked.key;
    const std::string shown = system::http::shown_url(asked.base);
    system::http::Client client;
    auto reply = client.open(std::move(asked.request));
    if (!reply) return fail("Could not reach " + shown + ": " + reply.error());
    const int status = reply->status();
    // A body that breaks off counts as an empty one.
    system::http::Body body;
    if (auto read = reply->read_whole()) body = std::move(*read);
    if (body.cut) return fail(shown + "/models answered with more than 32 MiB, which is no model list");
    const auto parsed_body = json::parse(body.bytes);
    const json::Value parsed = parsed_body ? *parsed_body : json::Value();

    if (status < 200 || status > 299) {
        return fail(without_secret(
            harness::agent::request::error_message(static_cast<std::uint16_t>(status), parsed, body.bytes), key));
    }
    const json::Value* list = nullptr;
    if (parsed.is_object()) {
        for (const char* member : {"data", "models"}) {
            const auto it = parsed.find(member);
            if (it != parsed.end() && it->is_array()) {
                list = &*it;
                break;
            }
        }
    }
    if (!list) {
        return fail(shown + "/models returned no model list: " +
                    without_secret(harness::agent::request::error_message(0, parsed, body.bytes), key) +
                    " Local servers such as LM Studio serve models under /v1; check the base URL.");
    }
    std::vector<ApiModel> models;
    for (const json::Value& entry : *list) {
        if (auto model = ApiModel::from_list_entry(entry)) models.push_back(std::move(*model));
    }
    std::stable_sort(models.begin(), models.end(), [](const ApiModel& a, const ApiModel& b) { return a.id < b.id; });
    return models;
}

}  // namespace morvellan_server::provider::api::config
