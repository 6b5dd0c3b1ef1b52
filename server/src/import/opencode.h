// OpenCode's sessions, read from its SQLite database in either generation of its schema. None can
// be resumed by its own id: each becomes a chat of the default agent carrying the transcript.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/records.h"
#include "result.h"

namespace morvellan_server::persistence::sqlite {
class Connection;
}

namespace morvellan_server::import::opencode {

inline constexpr std::string_view kLogTarget = "morvellan_server::import::opencode";

// The database: opencode/opencode.db under $XDG_DATA_HOME when that is an absolute path, else under
// the home folder's .local/share; none without either.
std::optional<std::filesystem::path> database_path();

// Every live session of the database, in its row order, for `agent`. Never fails: a database error
// gives none of them, a warning and a line in the log.
std::vector<ImportedConversation> read_sessions(types::AgentKind agent);

// Whether the database has a table of that name (the name is bound, never spliced).
Result<bool> table_exists(persistence::sqlite::Connection& db, std::string_view table);

// Which of the two message stores the database has.
struct MessageStores {
    bool session_message = false;
    bool message_part = false;  // both `message` and `part`
};

// One row of the session statement.
struct SessionRow {
    std::string id;
    std::optional<std::string> title;
    std::string directory;
    std::int64_t created_at = 0;
    bool subagent = false;
};

// The session's record: its messages from session_message, else from message and part.
Result<ImportedConversation> read_messages(persistence::sqlite::Connection& db, const MessageStores& stores,
                                           const SessionRow& row, types::AgentKind agent);

// The session's user and assistant rows of session_message, in `seq` order.
Result<std::vector<ImportedMessage>> read_session_messages(persistence::sqlite::Connection& db, std::string_view id);

// The session's message rows, each with its visible text parts joined by a blank line.
Result<std::vector<ImportedMessage>> read_part_messages(persistence::sqlite::Connection& db, std::string_view id);

}  // namespace morvellan_server::import::opencode
