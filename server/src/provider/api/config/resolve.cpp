#include "provider/api/config/resolve.h"

#include <utility>

#include "provider/api/config/keys.h"
#include "provider/api/config/models.h"
#include "utf8/space.h"

namespace morvellan_server::provider::api::config {

Result<json::Value> resolve_model(const std::optional<std::string>& model) {
    std::optional<std::string> text = model ? model : default_model();
    if (!text) return fail("Add a model to an API provider in Settings → API Providers first");
    auto found = find_provider_model(*text);
    if (!found) return fail("No API provider has the model " + *text);
    auto& [saved, model_id] = *found;
    if (!saved.enabled) return fail(saved.name + " is turned off in Settings → API Providers");
    if (!saved.baseUrl.starts_with("https://") && !saved.baseUrl.starts_with("http://"))
        return fail("The base URL must start with http:// or https://");
    const ApiProvider provider = fill_header_values(std::move(saved));
    const std::optional<std::string> key = key_for_provider(provider);
    if (!key && provider.keyEnv) return fail(*provider.keyEnv + " is not set, so " + provider.name + " has no key");

    json::Value headers = json::Value::object();
    for (const Header& header : provider.headers)
        headers[std::string(utf8::trim_space(header.name))] = std::string(utf8::trim_space(header.value));
    return json::Value{{"baseUrl", provider.baseUrl},
                       {"apiKey", key ? json::Value(*key) : json::Value()},
                       {"headers", std::move(headers)},
                       {"model", std::move(model_id)},
                       {"provider", provider.name},
                       {"preset", provider.preset},
                       {"systemPrompt", provider.systemPrompt}};
}

}  // namespace morvellan_server::provider::api::config
