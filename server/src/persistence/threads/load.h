// Reading every chat with its messages and side keys, once, when the store opens.
#pragma once

#include <vector>

#include "persistence/sqlite/connection.h"
#include "result.h"
#include "types/thread.h"

namespace morvellan_server::persistence::threads {

// In position order, each with its side keys and its messages in position order; or the failure
// of the first row that does not read (no chat is returned then).
Result<std::vector<types::Thread>> load_threads(sqlite::Connection& db);

}  // namespace morvellan_server::persistence::threads
