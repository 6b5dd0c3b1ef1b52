#include "commands/models.h"

#include <string>

#include "command_table/handler.h"
#include "command_table/provider_args.h"
#include "provider/api/config/models.h"
#include "provider/api/config/provider_list.h"
#include "provider/probe/status.h"
#include "types/agent_kind.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
namespace config = morvellan_server::provider::api::config;
using command_table::arg;
using command_table::handler;
using morvellan_server::types::AgentKind;

// Header values are secrets: the listing and the saved answer carry the header names only, and a
// save with an empty value keeps the stored one.
ms::Status register_model_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("list_models", handler(arg<AgentKind>("kind"), [](AgentKind kind) {
                              return ms::provider::probe::models_for(kind);
                          })));
    MV_TRY(table.set_body("list_api_providers", handler([] { return config::list_providers(); })));
    MV_TRY(
        table.set_body("save_api_provider", handler(arg<config::ApiProvider>("provider"), arg<config::KeyChange>("key"),
                                                    [](config::ApiProvider provider, const config::KeyChange& key) {
                                                        return config::save_provider(std::move(provider), key);
                                                    })));
    MV_TRY(table.set_body("remove_api_provider", handler(arg<std::string>("id"), [](const std::string& id) {
                              return config::remove_provider(id);
                          })));
    return table.set_body("fetch_api_models",
                          handler(arg<config::ModelsQuery>("query"),
                                  [](const config::ModelsQuery& query) { return config::fetch_models(query); }));
}

}  // namespace morvellan::commands
