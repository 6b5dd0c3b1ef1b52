// The user's OpenAI-compatible API providers and the document `providers.json` that lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"

namespace morvellan_server::provider::api::config {

// Where a provider's key is kept: the system's credential store, or `api-keys.json`.
enum class KeyStore : std::uint8_t { Keychain, File };
MV_JSON_ENUM(KeyStore);

struct ApiModel {
    std::string id;
    // None for models taken from a fetched model list.
    std::optional<std::string> name;
    bool operator==(const ApiModel&) const = default;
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

// The document `providers.json`. One bad provider makes the whole document unreadable.
struct Config {
    std::vector<ApiProvider> providers;
    bool operator==(const Config&) const = default;
};
MV_JSON_RECORD(Config);

}  // namespace morvellan_server::provider::api::config
