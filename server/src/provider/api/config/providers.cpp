#include "provider/api/config/providers.h"

#include "json/record.h"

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

MV_JSON_RECORD(Config) {
    static const auto d = json::record<Config>("Config", {json::defaulted<&Config::providers>("providers")});
    return d;
}

}  // namespace morvellan_server::provider::api::config
