// The user's OpenAI-compatible API providers and the document `providers.json` that lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "json/value_fwd.h"

namespace morvellan_server::provider::api::config {

// Where a provider's key is kept: the system's credential store, or `api-keys.json`.
enum class KeyStore : std::uint8_t { Keychain, File };
MV_JSON_ENUM(KeyStore);

struct ApiModel {
    std::string id;
    // None for models taken from a fetched model list.
    std::optional<std::string> name;
    bool operator==(const ApiModel&) const = default;

    // One entry of a provider's model-list answer: its `id` when that is a string, else its
    // `name`; none for an entry with neither (or one that is no object).
    static std::optional<ApiModel> from_list_entry(const json::Value& entry);
};
MV_JSON_RECORD(ApiModel);

// An extra request header; the file keeps its value empty (the value lives with the keys).
struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};
MV_JSON_RECORD(Header);

struct ApiProvider {
    std::string id;
    std::string name;
    std::string preset = "custom";  // the interface's own; never interpreted here
    std::string baseUrl;
    bool enabled = true;
    std::vector<ApiModel> models;
    std::vector<Header> headers;
    std::optional<std::string> keyEnv;
    std::optional<KeyStore> keyStore;
    std::optional<std::string> logo;
    std::string systemPrompt;
    bool operator==(const ApiProvider&) const = default;
};
MV_JSON_RECORD(ApiProvider);

// A provider as the interface lists it: its members, then `hasKey` (a stored key or an environment
// variable named; the credential store is not asked). Written only.
struct ApiProviderView {
    ApiProvider provider;
    bool hasKey = false;
    static ApiProviderView of(ApiProvider provider);
};

// What saving a provider does with its stored key; tagged by `action`.
struct KeepKey {
    bool operator==(const KeepKey&) const = default;
};
struct SetKey {
    std::string key;
    bool operator==(const SetKey&) const = default;
};
struct ClearKey {
    bool operator==(const ClearKey&) const = default;
};
using KeyChange = std::variant<KeepKey, SetKey, ClearKey>;
MV_JSON_UNION(KeyChange);

// The connection values of a provider being edited, whose model list is asked for before it is
// saved.
struct ModelsQuery {
    std::string baseUrl;
    std::vector<Header> headers;
    std::optional<std::string> key;
    std::optional<std::string> keyEnv;
    // The saved provider being edited, whose stored key may serve.
    std::optional<std::string> providerId;
    bool operator==(const ModelsQuery&) const = default;
};
MV_JSON_RECORD(ModelsQuery);

// The document `providers.json`. One bad provider makes the whole document unreadable.
struct Config {
    std::vector<ApiProvider> providers;
    bool operator==(const Config&) const = default;
};
MV_JSON_RECORD(Config);

// The pretty text of `providers.json`: the members in their declared order, two blanks of indent,
// no line break at the end.
std::string providers_document(const Config& config);

}  // namespace morvellan_server::provider::api::config

namespace morvellan_server::json {

// The provider's object with `hasKey` as its last member.
template <>
struct Codec<provider::api::config::ApiProviderView> {
    static void write(Writer& w, const provider::api::config::ApiProviderView& v);
    static void to_value(const provider::api::config::ApiProviderView& v, Value& out);
};

}  // namespace morvellan_server::json
