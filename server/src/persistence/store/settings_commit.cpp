// The end of every settings change: the save, the hand-over to the parts of the process that keep
// their own copy, and only then the swap.
#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "persistence/settings/settings_rows.h"
#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"
#include "provider/probe/configured_paths.h"

namespace morvellan_server::persistence::store {

Status Store::commit_settings(Settings copy) {
    MV_TRY(in_transaction(connection_,
                          [&](sqlite::Transaction& tx) { return persistence::settings::save_settings(tx, copy); }));
    provider::probe::set_configured_paths(copy.agentPaths);
    harness::tools::computer_use_switch::set_computer_use_enabled(copy.computerUse);
    settings_ = std::move(copy);
    return {};
}

}  // namespace morvellan_server::persistence::store
