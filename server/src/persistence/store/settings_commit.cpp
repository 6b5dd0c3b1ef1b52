// The end of every settings change: the save, the hand-over to the parts of the process that keep
// their own copy, and only then the swap.
#include "persistence/settings/settings_rows.h"
#include "persistence/store/internal/statements.h"
#include "persistence/store/store.h"
#include "settings/keepers.h"

namespace morvellan_server::persistence::store {

Status Store::commit_settings(Settings copy) {
    MV_TRY(in_transaction(connection_,
                          [&](sqlite::Transaction& tx) { return persistence::settings::save_settings(tx, copy); }));
    morvellan_server::settings::hand_on(copy);
    settings_ = std::move(copy);
    return {};
}

}  // namespace morvellan_server::persistence::store
