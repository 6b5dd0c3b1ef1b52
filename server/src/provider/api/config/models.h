// The api kind's models from the saved providers, a model text's provider, and a provider's own
// model list asked for while the user edits it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider/api/config/providers.h"
#include "provider/cli_info/records.h"
#include "result.h"
#include "system/http/http.h"

namespace morvellan_server::provider::api::config {

// How long one model-list request may take, start to end.
inline constexpr std::chrono::milliseconds kFetchLimit = std::chrono::seconds(20);
// Far beyond any model list; a longer answer is cut off with a text saying so.
inline constexpr std::size_t kModelListCap = std::size_t{32} << 20;

// One entry per model of each enabled provider, in file and model order: id "<provider
// id>/<model id>", label the model's name (even an empty one), else its id.
std::vector<cli_info::ModelOption> api_models();
// The first entry's id; none when there is none.
std::optional<std::string> default_model();

// The saved provider whose id is the text before the leftmost "/" that ends a saved id, and the
// rest of the text as the model id (not checked against the provider's models).
std::optional<std::pair<ApiProvider, std::string>> find_provider_model(std::string_view model);

// The one request of a model-list fetch: GET <base>/models with "Authorization: Bearer <key>"
// when there is a key, then the query's headers in order (names and values trimmed, blank names
// left out, nothing merged); the whole call within `limit`, no redirect followed, the body cut at kModelListCap.
struct ModelsRequest {
    std::string base;  // trimmed, without trailing "/"
    std::optional<std::string> key;
    system::http::Request request;
};
Result<ModelsRequest> models_request(const ModelsQuery& query, std::chrono::milliseconds limit = kFetchLimit);

// The models the service at the query's base URL lists (GET <base>/models, one request, no
// redirect followed), sorted by id. The key: the query's typed key, else its variable, else the
// saved provider's stored key, which goes only to that provider's own scheme, host and port.
Result<std::vector<ApiModel>> fetch_models(const ModelsQuery& query);
// The same with another time limit.
Result<std::vector<ApiModel>> fetch_models(const ModelsQuery& query, std::chrono::milliseconds limit);

}  // namespace morvellan_server::provider::api::config
