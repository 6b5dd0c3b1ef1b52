// The parts of the process outside the store that keep a copy of some settings (the agent program
// paths, the computer-use switch): the store hands each of them every record it loads or commits,
// so one road carries a settings change to every copy and the store names none of them.
#pragma once

#include "settings/settings.h"

namespace morvellan_server::settings {

// Takes what it keeps of the whole record. It runs under the store lock, the outermost lock, so
// it may take a lock of its own but never call the store.
using Keeper = void (*)(const Settings& settings);

// Adds a keeper; for the namespace-scope initializer in the file that holds the copy, so that a
// program linking the copy's readers links its keeper too. Always true.
bool keep_copy(Keeper keeper);

// Hands the record to every keeper, in the order they were added.
void hand_on(const Settings& settings);

}  // namespace morvellan_server::settings
