#include "commands/computer.h"

#include <memory>
#include <utility>

#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "harness/tools/computer.h"
#include "persistence/store/store.h"
#include "settings/settings.h"

namespace morvellan::commands {

namespace computer = morvellan_server::harness::tools::computer;

namespace {

// Read afresh on every call, so a change in the settings holds from the next call on.
ms::Status computer_use_on(const ms::Server& server) {
    if (!server.store->read_settings().computerUse) return ms::fail(kComputerUseOff);
    return {};
}

}  // namespace

ms::Status register_computer_commands(command_table::CommandTable& table) {
    // Each call performs on an input connection of its own: two calls in flight are not ordered.
    MV_TRY(table.set_body("computer_action", handler(state<ms::Server>("server"), arg<computer::Action>("action"),
                                                     [](ServerRef s, computer::Action action) -> ms::Status {
                                                         MV_TRY(computer_use_on(*s));
                                                         return support::run_blocking([action = std::move(action)] {
                                                             return computer::perform(action);
                                                         });
                                                     })));
    return table.set_body(
        "computer_screenshot",
        handler(state<ms::Server>("server"), [](ServerRef s) -> ms::Result<computer::ScreenshotImage> {
            MV_TRY(computer_use_on(*s));
            return support::run_blocking([] { return computer::capture_screen(); });
        }));
}

}  // namespace morvellan::commands
