// The model that describes a message's images for a chat model that does not take them, as the
// API bridge request carries it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "json/declare.h"

namespace morvellan_server::provider::api {

struct Vision {
    std::string baseUrl;  // the describing model's OpenAI-compatible service
    std::optional<std::string> apiKey;
    std::map<std::string, std::string> headers;  // header name to value, sent with every request
    std::string model;
    std::string provider;  // the provider's display name, for error texts
    bool operator==(const Vision&) const = default;
};
MV_JSON_RECORD(Vision);

}  // namespace morvellan_server::provider::api
