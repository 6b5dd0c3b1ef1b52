#include "provider/api/config/providers.h"

#include <utility>

#include "json/record.h"
#include "json/value.h"

namespace morvellan_server::provider::api::config {

MV_JSON_ENUM(KeyStore) {
    static const auto d = json::enumeration<KeyStore>({{"keychain", KeyStore::Keychain}, {"file", KeyStore::File}});
    return d;
}

MV_JSON_RECORD(ApiModel) {
    static const auto d = json::record<ApiModel>("ApiModel", {
                                                                 json::required<&ApiModel::id>("id"),
                                                                 json::optional_defaulted<&ApiModel::name>("name"),
                                                             });
    return d;
}

MV_JSON_RECORD(Header) {
    static const auto d = json::record<Header>("Header", {
                                                             json::required<&Header::name>("name"),
                                                             json::required<&Header::value>("value"),
                                                         });
    return d;
}

MV_JSON_RECORD(ApiProvider) {
    static const auto d =
        json::record<ApiProvider>("ApiProvider", {
                                                     json::required<&ApiProvider::id>("id"),
                                                     json::required<&ApiProvider::name>("name"),
                                                     json::defaulted<&ApiProvider::preset>("preset"),
                                                     json::required<&ApiProvider::baseUrl>("baseUrl"),
                                                     json::defaulted<&ApiProvider::enabled>("enabled"),
                                                     json::defaulted<&ApiProvider::models>("models"),
                                                     json::defaulted<&ApiProvider::headers>("headers"),
                                                     json::optional_defaulted<&ApiProvider::keyEnv>("keyEnv"),
                                                     json::optional_defaulted<&ApiProvider::keyStore>("keyStore"),
                                                     json::optional_defaulted<&ApiProvider::logo>("logo"),
                                                     json::defaulted<&ApiProvider::systemPrompt>("systemPrompt"),
                                                 });
    return d;
}

ApiProviderView ApiProviderView::of(ApiProvider provider) {
    const bool has_key = provider.keyStore.has_value() || provider.keyEnv.has_value();
    return ApiProviderView{std::move(provider), has_key};
}

MV_JSON_UNION(KeyChange) {
    static const auto d = json::tagged_union<KeyChange>(
        "KeyChange", "action",
        {
            json::alternative<KeepKey>("keep", "Keep"),
            json::alternative<SetKey>("set", "Set", {json::required<&SetKey::key>("key")}),
            json::alternative<ClearKey>("clear", "Clear"),
        });
    return d;
}

MV_JSON_RECORD(ModelsQuery) {
    static const auto d =
        json::record<ModelsQuery>("ModelsQuery", {
                                                     json::required<&ModelsQuery::baseUrl>("baseUrl"),
                                                     json::defaulted<&ModelsQuery::headers>("headers"),
                                                     json::optional_defaulted<&ModelsQuery::key>("key"),
                                                     json::optional_defaulted<&ModelsQuery::keyEnv>("keyEnv"),
                                                     json::optional_defaulted<&ModelsQuery::providerId>("providerId"),
                                                 });
    return d;
}

std::optional<ApiModel> ApiModel::from_list_entry(const json::Value& entry) {
    if (!entry.is_object()) return std::nullopt;
    for (const char* member : {"id", "name"}) {
        const auto it = entry.find(member);
        if (it != entry.end() && it->is_string()) return ApiModel{it->get<std::string>(), std::nullopt};
    }
    return std::nullopt;
}

std::string providers_document(const Config& config) {
    // A record's value lists its members by name; its text keeps their declared order.
    auto ordered = json::parse_ordered(json::to_text(config));
    return ordered ? json::pretty_text(*ordered) : json::to_text(config);
}

MV_JSON_RECORD(Config) {
    static const auto d = json::record<Config>("Config", {json::defaulted<&Config::providers>("providers")});
    return d;
}

}  // namespace morvellan_server::provider::api::config

namespace morvellan_server::json {

void Codec<provider::api::config::ApiProviderView>::write(Writer& w, const provider::api::config::ApiProviderView& v) {
    std::string text = to_text(v.provider);
    text.pop_back();  // the provider's closing brace
    text += v.hasKey ? R"(,"hasKey":true})" : R"(,"hasKey":false})";
    w.raw(text);
}

void Codec<provider::api::config::ApiProviderView>::to_value(const provider::api::config::ApiProviderView& v,
                                                             Value& out) {
    Codec<provider::api::config::ApiProvider>::to_value(v.provider, out);
    out["hasKey"] = v.hasKey;
}

}  // namespace morvellan_server::json
