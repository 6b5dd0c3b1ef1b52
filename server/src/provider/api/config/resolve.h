// The connection values of an API provider's model: what a request to the provider needs.
// Until the providers are read here, no model resolves; tests install a resolver of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "json/value.h"
#include "result.h"

namespace morvellan_server::provider::api::config {

// The chat's model ("provider id/model id", none for the first enabled provider's first model) to
// an object with `baseUrl`, `apiKey`, `headers`, `model`, `provider` and `systemPrompt`, or the
// text telling the user what to set up.
Result<json::Value> resolve_model(const std::optional<std::string>& model);

using Resolver = std::function<Result<json::Value>(const std::optional<std::string>& model)>;
// Replaces the resolver for the whole process; an empty one puts the standard one back.
void install_resolver(Resolver resolver);

}  // namespace morvellan_server::provider::api::config
