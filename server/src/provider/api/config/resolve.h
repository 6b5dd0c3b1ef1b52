// The connection values of an API provider's model: what a request to the provider needs.
#pragma once

#include <optional>
#include <string>

#include "json/value.h"
#include "result.h"

namespace morvellan_server::provider::api::config {

// The chat's model ("<provider id>/<model id>"; none for the default model) to an object with
// `baseUrl`, `apiKey` (null without a key), `headers` (trimmed name to trimmed value, the later of
// two names winning), `model`, `provider` (the display name), `preset` and `systemPrompt`; or the
// text telling the user what to set up. A keyring that fails counts as no key.
Result<json::Value> resolve_model(const std::optional<std::string>& model);

}  // namespace morvellan_server::provider::api::config
