// The saved provider list in `providers.json`: reading it, and the listing, saving and removal
// behind the settings form. Header values never leave through these answers: they are secrets.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/api/config/providers.h"
#include "result.h"

namespace morvellan_server::provider::api::config {

inline constexpr std::string_view kProvidersFileName = "providers.json";

// `providers.json` in the configuration folder; none while that folder is unset.
std::optional<std::filesystem::path> providers_file();

// The list in file order. Empty while the configuration folder is unset, when the file is missing
// or unreadable, and when it is no valid document (then kept beside itself as ".bad", with a
// warning). Takes no lock: a save replaces the file in one step.
std::vector<ApiProvider> read_providers();

// The whole list as the document, written atomically ("No config folder" while that is unset).
Status save_providers(const std::vector<ApiProvider>& providers);

// Every provider with `hasKey`; each header keeps its name, its value is left empty.
std::vector<ApiProviderView> list_providers();

// Checks and tidies the record, then under the providers lock updates the saved provider of its
// id (keeping its `keyStore`) or appends it as a new one with an id made from its name, applies
// the key change, stores the header values (an empty value keeps the one stored for that header
// name) and writes the list. Validation fails before anything changes; a failing store or write
// leaves `providers.json` as it was. The answer carries header names with empty values.
Result<ApiProviderView> save_provider(ApiProvider provider, const KeyChange& key);

// Drops every provider of this id with its key and header values, and rewrites the list (also when
// none had the id).
Status remove_provider(std::string_view id);

// The id for a new provider: its trimmed name lower-cased, every character but an ASCII letter or
// digit a separator, the pieces joined by "-" ("provider" when none is left), then "-2", "-3", …
// until no saved provider has it.
std::string provider_id_from_name(std::string_view name, const std::vector<ApiProvider>& saved);

}  // namespace morvellan_server::provider::api::config
