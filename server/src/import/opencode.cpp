#include "import/opencode.h"

#include <cstdlib>
#include <utility>

#include "import/internal/database.h"
#include "import/internal/files.h"
#include "json/lenient.h"
#include "json/value.h"
#include "logging/log.h"
#include "persistence/sqlite/statement.h"
#include "system/host/home.h"

namespace morvellan_server::import::opencode {

namespace fs = std::filesystem;
using persistence::sqlite::Connection;
using persistence::sqlite::Statement;

namespace {

constexpr std::string_view kLabel = "OpenCode";

constexpr std::string_view kTableExists =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)";
constexpr std::string_view kBothGenerations =
    "SELECT id, title, directory, time_created, parent_id IS NOT NULL\n"
    "             FROM session WHERE time_archived IS NULL\n"
    "             UNION ALL\n"
    "             SELECT id, title, directory, time_created, parent_id IS NOT NULL\n"
    "             FROM session_v2 WHERE time_archived IS NULL AND id NOT IN (SELECT id FROM session)";
constexpr std::string_view kSessionOnly =
    "SELECT id, title, directory, time_created, parent_id IS NOT NULL\n"
    "             FROM session WHERE time_archived IS NULL";
constexpr std::string_view kSessionV2Only =
    "SELECT id, title, directory, time_created, parent_id IS NOT NULL\n"
    "             FROM session_v2 WHERE time_archived IS NULL";
constexpr std::string_view kSessionMessages =
    "SELECT type, data, time_created FROM session_message\n"
    "         WHERE session_id = ?1 AND type IN ('user', 'assistant') ORDER BY seq";
constexpr std::string_view kMessages =
    "SELECT id, data, time_created FROM message WHERE session_id = ?1 ORDER BY time_created";
constexpr std::string_view kParts = "SELECT data FROM part WHERE message_id = ?1 ORDER BY time_created, id";

const char* word(bool value) { return value ? "true" : "false"; }

// The JSON of a data column, or none when it does not parse.
std::optional<json::Value> data_of(const std::string& text) {
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// The "text" of each element of `list` whose "type" is "text", joined by a blank line.
std::string text_elements(const json::Value& list) {
    std::string joined;
    if (!list.is_array()) return joined;
    bool first = true;
    for (const json::Value& element : list) {
        const std::string* type = json::lenient::text(element, "type");
        const std::string* text = json::lenient::text(element, "text");
        if (type == nullptr || *type != "text" || text == nullptr) continue;
        if (!first) joined += "\n\n";
        joined += *text;
        first = false;
    }
    return joined;
}

Result<SessionRow> session_row(const Statement& row) {
    SessionRow session;
    session.id = MV_TRY(row.lossy_text(0));
    session.title = MV_TRY(row.optional_lossy_text(1));
    session.directory = MV_TRY(row.lossy_text(2));
    session.created_at = MV_TRY(row.integer(3));
    session.subagent = MV_TRY(row.flag(4));
    return session;
}

Result<std::vector<ImportedConversation>> read_database(const fs::path& path, types::AgentKind agent) {
    Connection db = MV_TRY(open_database(path));
    const bool session = MV_TRY(table_exists(db, "session"));
    const bool session_v2 = MV_TRY(table_exists(db, "session_v2"));
    std::string_view sessions_sql;
    if (session && session_v2) {
        sessions_sql = kBothGenerations;
    } else if (session) {
        sessions_sql = kSessionOnly;
    } else if (session_v2) {
        sessions_sql = kSessionV2Only;
    } else {
        log_line(std::string(kLabel) + ": no session or session_v2 table");
        return std::vector<ImportedConversation>();
    }
    MessageStores stores;
    stores.session_message = MV_TRY(table_exists(db, "session_message"));
    const bool message = MV_TRY(table_exists(db, "message"));
    stores.message_part = message && MV_TRY(table_exists(db, "part"));
    log_line(std::string(kLabel) + ": tables: session " + word(session) + ", session_v2 " + word(session_v2) +
             ", message/part " + word(stores.message_part) + ", session_message " + word(stores.session_message));
    // The rows first: the message statements run on the same connection.
    std::vector<SessionRow> rows;
    Statement statement = MV_TRY(db.prepare(sessions_sql));
    MV_TRY(statement.append_rows(rows, session_row));
    std::vector<ImportedConversation> conversations;
    for (const SessionRow& row : rows) conversations.push_back(MV_TRY(read_messages(db, stores, row, agent)));
    return conversations;
}

}  // namespace

std::optional<fs::path> database_path() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return fs::path(data) / "opencode" / "opencode.db";
    const std::optional<fs::path> home = system::host::home_folder();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "opencode" / "opencode.db";
}

std::vector<ImportedConversation> read_sessions(types::AgentKind agent) {
    const std::optional<fs::path> path = database_path();
    if (!path) {
        log_line(std::string(kLabel) + ": no home folder");
        return {};
    }
    const bool exists = regular_file_exists(*path);
    log_line(std::string(kLabel) + ": reading " + shown(*path) + " (exists: " + word(exists) + ")");
    if (!exists) return {};
    auto read = read_database(*path, agent);
    if (!read) {
        logging::warn(kLogTarget, "couldn't read OpenCode sessions: " + read.error());
        log_line(std::string(kLabel) + ": couldn't read the database: " + read.error());
        return {};
    }
    return std::move(*read);
}

Result<bool> table_exists(Connection& db, std::string_view table) {
    auto statement = MV_TRY(db.cached(kTableExists));
    MV_TRY(statement->bind(1, table));
    const bool row = MV_TRY(statement->step());
    if (!row) return fail("no answer for table " + std::string(table));
    return statement->flag(0);
}

Result<ImportedConversation> read_messages(Connection& db, const MessageStores& stores, const SessionRow& row,
                                           types::AgentKind agent) {
    ImportedConversation conversation;
    conversation.id = row.id;
    conversation.folder = row.directory;
    conversation.title = row.title;
    conversation.created_at = row.created_at;
    conversation.transcript_only = true;
    conversation.subagent = row.subagent;
    conversation.agent = agent;
    if (stores.session_message) conversation.messages = MV_TRY(read_session_messages(db, row.id));
    const bool from_parts = conversation.messages.empty() && stores.message_part;
    if (from_parts) conversation.messages = MV_TRY(read_part_messages(db, row.id));
    log_line(std::string(kLabel) + ": " + row.id + " (" + row.directory +
             "): " + std::to_string(conversation.messages.size()) + " messages from " +
             (from_parts ? "message/part" : "session_message"));
    return conversation;
}

Result<std::vector<ImportedMessage>> read_session_messages(Connection& db, std::string_view id) {
    auto statement = MV_TRY(db.cached(kSessionMessages));
    MV_TRY(statement->bind(1, id));
    std::vector<ImportedMessage> messages;
    MV_TRY(statement->each_row([&](const Statement& row) -> Status {
        const std::string type = MV_TRY(row.lossy_text(0));
        const std::string data = MV_TRY(row.lossy_text(1));
        const std::int64_t time = MV_TRY(row.integer(2));
        const std::optional<json::Value> value = data_of(data);
        if (!value) return {};
        if (type == "user") {
            const std::string* text = json::lenient::text(*value, "text");
            push_message(messages, types::Role::User, text ? std::string_view(*text) : std::string_view(), time);
        } else {
            push_message(messages, types::Role::Assistant,
                         text_elements(json::lenient::member_or_null(*value, "content")), time);
        }
        return {};
    }));
    return messages;
}

Result<std::vector<ImportedMessage>> read_part_messages(Connection& db, std::string_view id) {
    auto message_rows = MV_TRY(db.cached(kMessages));
    auto part_rows = MV_TRY(db.cached(kParts));
    MV_TRY(message_rows->bind(1, id));
    std::vector<ImportedMessage> messages;
    MV_TRY(message_rows->each_row([&](const Statement& row) -> Status {
        const std::string message_id = MV_TRY(row.lossy_text(0));
        const std::string data = MV_TRY(row.lossy_text(1));
        const std::int64_t time = MV_TRY(row.integer(2));
        const std::optional<json::Value> value = data_of(data);
        const std::string* role_text = value ? json::lenient::text(*value, "role") : nullptr;
        if (role_text == nullptr || (*role_text != "user" && *role_text != "assistant")) return {};
        const types::Role role = *role_text == "user" ? types::Role::User : types::Role::Assistant;
        part_rows->reset();
        MV_TRY(part_rows->bind(1, message_id));
        std::string joined;
        bool first = true;
        MV_TRY(part_rows->each_row([&](const Statement& part) -> Status {
            const std::optional<json::Value> part_value = data_of(MV_TRY(part.lossy_text(0)));
            if (!part_value) return {};
            const std::string* type = json::lenient::text(*part_value, "type");
            const std::string* text = json::lenient::text(*part_value, "text");
            if (type == nullptr || *type != "text" || text == nullptr) return {};
            if (json::lenient::is_true(*part_value, "synthetic") || json::lenient::is_true(*part_value, "ignored")) {
                return {};
            }
            if (!first) joined += "\n\n";
            joined += *text;
            first = false;
            return {};
        }));
        push_message(messages, role, joined, time);
        return {};
    }));
    return messages;
}

}  // namespace morvellan_server::import::opencode
