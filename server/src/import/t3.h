// T3 Code's threads, read from its SQLite database: each live thread whose Codex or Claude Code
// session is known becomes a chat that resumes that session.
#pragma once

#include <string_view>
#include <vector>

#include "import/records.h"

namespace morvellan_server::import::t3 {

inline constexpr std::string_view kLogTarget = "morvellan_server::import::t3";

// Every live thread of .t3/userdata/statev2.sqlite under the home folder, in row order; sub-agent
// threads, other providers and threads without a native session id are passed over. Never fails: a
// database error gives none of them, a warning and a line in the log.
std::vector<ImportedConversation> read_threads();

}  // namespace morvellan_server::import::t3
