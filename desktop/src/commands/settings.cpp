#include "commands/settings.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "command_table/handler.h"
#include "commands/app_icon.h"
#include "persistence/store/store.h"
#include "server.h"
#include "settings/default_rules.h"
#include "settings/settings.h"

namespace morvellan::commands {

namespace ms = morvellan_server;
using command_table::AppHandle;
using command_table::arg;
using command_table::handler;
using command_table::state;

ms::Status register_settings_commands(command_table::CommandTable& table) {
    // The rules fresh settings start with, offered again by the permissions screen; nothing is stored.
    MV_TRY(
        table.set_body("default_permission_rules", handler([] { return ms::settings::default_permission_rules(); })));
    MV_TRY(table.set_body("get_settings",
                          handler(state<ms::Server>("server"),
                                  [](const std::shared_ptr<ms::Server>& s) { return s->store->read_settings(); })));
    return table.set_body(
        "save_settings",
        handler(command_table::app(), state<ms::Server>("server"), arg<ms::settings::Settings>("settings"),
                [](const AppHandle& app, const std::shared_ptr<ms::Server>& server,
                   ms::settings::Settings settings) -> ms::Status {
                    std::optional<std::string> logo = settings.logo;
                    const bool changed = server->store->read_settings().logo != logo;
                    MV_TRY(server->save_settings(std::move(settings)));
                    if (changed) {
                        if (auto icon = app.state().get<AppIcon>(); icon && icon->apply) icon->apply(logo);
                    }
                    return {};
                }));
}

}  // namespace morvellan::commands
