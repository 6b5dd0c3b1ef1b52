#include "provider/api/config/provider_list.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "json/codec.h"
#include "provider/api/config/folder.h"
#include "provider/api/config/keys.h"
#include "settings/json_file.h"
#include "system/fs/atomic_write.h"
#include "system/http/http.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::api::config {
namespace {

constexpr std::size_t kLogoCap = 262144;
constexpr std::string_view kLogoPrefix = "data:image/";
constexpr std::string_view kNoBreaks("\r\n\0", 3);

// Held by saves and removals from reading the file until the new one is written, across the
// secret stores of the key change: those are bounded by the keyring's own deadline, and readers
// never wait on it.
std::mutex& providers_lock() {
    static std::mutex lock;
    return lock;
}

bool has_scheme(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// The checks and tidying done before the lock; the trimmed header values, in header order.
Result<std::vector<std::string>> tidy(ApiProvider& provider, const KeyChange& key) {
    provider.name = std::string(utf8::trim_space(provider.name));
    std::string_view base = utf8::trim_space(provider.baseUrl);
    while (base.ends_with('/')) base.remove_suffix(1);
    provider.baseUrl = std::string(base);
    if (provider.name.empty()) return fail("Give the provider a name");
    if (!has_scheme(provider.baseUrl)) return fail("The base URL must start with http:// or https://");

    if (provider.keyEnv) {
        std::string_view name = utf8::trim_space(*provider.keyEnv);
        while (name.starts_with('$')) name.remove_prefix(1);
        provider.keyEnv = name.empty() ? std::nullopt : std::optional<std::string>(name);
    }

    std::vector<std::string> values;
    std::vector<Header> headers;
    std::vector<system::http::Header> checked;
    for (Header& header : provider.headers) {
        const std::string_view name = utf8::trim_space(header.name);
        if (name.empty()) continue;
        values.emplace_back(utf8::trim_space(header.value));
        headers.push_back({std::string(name), ""});
        checked.push_back({std::string(name), values.back()});
    }
    // What the HTTP layer would refuse later is refused now, before anything is kept.
    MV_TRY(system::http::check_headers(checked));
    provider.headers = std::move(headers);

    if (const auto* set = std::get_if<SetKey>(&key);
        set && utf8::trim_space(set->key).find_first_of(kNoBreaks) != std::string_view::npos)
        return fail("The API key holds a line break or NUL");

    if (provider.logo && provider.logo->empty()) provider.logo.reset();
    if (provider.logo && (provider.logo->size() < kLogoPrefix.size() || provider.logo->size() > kLogoCap ||
                          !provider.logo->starts_with(kLogoPrefix)))
        return fail("The logo must be an image under 256 KB");

    std::vector<ApiModel> models;
    for (ApiModel& model : provider.models) {
        if (utf8::trim_space(model.id).empty()) continue;
        if (std::any_of(models.begin(), models.end(), [&](const ApiModel& m) { return m.id == model.id; })) continue;
        models.push_back(std::move(model));
    }
    provider.models = std::move(models);
    return values;
}

// An empty value keeps what is stored for a header of that name.
void keep_stored_values(const ApiProvider& saved, const std::vector<Header>& headers,
                        std::vector<std::string>& values) {
    if (std::none_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); })) return;
    const ApiProvider filled = fill_header_values(saved);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i].empty()) continue;
        for (const Header& old : filled.headers) {
            if (old.name == headers[i].name && !old.value.empty()) {
                values[i] = old.value;
                break;
            }
        }
    }
}

Status apply_key_change(ApiProvider& provider, const KeyChange& key) {
    if (std::holds_alternative<ClearKey>(key)) {
        delete_key(provider.id);
        provider.keyStore.reset();
    } else if (const auto* set = std::get_if<SetKey>(&key)) {
        const std::string_view text = utf8::trim_space(set->key);
        if (text.empty()) return {};
        const bool in_file = MV_TRY(store_key(provider.id, text));
        provider.keyStore = in_file ? KeyStore::File : KeyStore::Keychain;
    }
    return {};
}

Status store_header_values(const std::string& id, const std::vector<std::string>& values) {
    const std::string name = id + ":headers";
    if (std::all_of(values.begin(), values.end(), [](const std::string& v) { return v.empty(); })) {
        delete_key(name);
        return {};
    }
    MV_TRY(store_key(name, json::to_text(values)));
    return {};
}

}  // namespace

std::optional<std::filesystem::path> providers_file() {
    auto folder = config_folder();
    if (!folder) return std::nullopt;
    return *folder / kProvidersFileName;
}

std::vector<ApiProvider> read_providers() {
    const auto path = providers_file();
    if (!path) return {};
    return settings::read_json_file<Config>(*path).providers;
}

Status save_providers(const std::vector<ApiProvider>& providers) {
    const auto path = providers_file();
    if (!path) return fail("No config folder");
    return system::fs::write_file_atomic(*path, providers_document(Config{providers}));
}

std::vector<ApiProviderView> list_providers() {
    std::vector<ApiProviderView> out;
    for (ApiProvider& provider : read_providers()) {
        for (Header& header : provider.headers) header.value.clear();
        out.push_back(ApiProviderView::of(std::move(provider)));
    }
    return out;
}

Result<ApiProviderView> save_provider(ApiProvider provider, const KeyChange& key) {
    std::vector<std::string> values = MV_TRY(tidy(provider, key));
    if (!providers_file()) return fail("No config folder");

    std::lock_guard hold(providers_lock());
    std::vector<ApiProvider> list = read_providers();
    const auto saved =
        std::find_if(list.begin(), list.end(), [&](const ApiProvider& p) { return p.id == provider.id; });
    if (saved != list.end()) {
        provider.keyStore = saved->keyStore;
        keep_stored_values(*saved, provider.headers, values);
    } else {
        provider.id = provider_id_from_name(provider.name, list);
        provider.keyStore.reset();
    }
    MV_TRY(apply_key_change(provider, key));
    MV_TRY(store_header_values(provider.id, values));
    if (saved != list.end())
        *saved = provider;
    else
        list.push_back(provider);
    MV_TRY(save_providers(list));
    return ApiProviderView::of(std::move(provider));
}

Status remove_provider(std::string_view id) {
    if (!providers_file()) return fail("No config folder");
    std::lock_guard hold(providers_lock());
    std::vector<ApiProvider> list = read_providers();
    std::erase_if(list, [&](const ApiProvider& p) { return p.id == id; });
    delete_key(id);
    delete_key(std::string(id) + ":headers");
    return save_providers(list);
}

std::string provider_id_from_name(std::string_view name, const std::vector<ApiProvider>& saved) {
    // Of all code points outside ASCII, only U+0130 and U+212A lower-case into ASCII letters.
    const std::string_view trimmed = utf8::trim_space(name);
    std::string mapped;
    for (const utf8::Char ch : utf8::chars(trimmed)) {
        const char32_t c = ch.code_point;
        if (!ch.valid) {
            mapped += '-';
        } else if (c >= 'A' && c <= 'Z') {
            mapped += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            mapped += static_cast<char>(c);
        } else if (c == U'\u0130') {
            mapped += "i-";  // "i" and a combining dot above
        } else if (c == U'\u212A') {
            mapped += 'k';
        } else {
            mapped += '-';
        }
    }
    std::string id;
    for (std::size_t at = 0; at < mapped.size();) {
        const std::size_t end = std::min(mapped.find('-', at), mapped.size());
        if (end > at) {
            if (!id.empty()) id += '-';
            id.append(mapped, at, end - at);
        }
        at = end + 1;
    }
    if (id.empty()) id = "provider";
    const auto taken = [&](const std::string& candidate) {
        return std::any_of(saved.begin(), saved.end(), [&](const ApiProvider& p) { return p.id == candidate; });
    };
    if (!taken(id)) return id;
    for (std::size_t n = 2;; ++n) {
        std::string candidate = id + "-" + std::to_string(n);
        if (!taken(candidate)) return candidate;
    }
}

}  // namespace morvellan_server::provider::api::config
