#include "import/t3.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "import/internal/database.h"
#include "import/internal/files.h"
#include "json/lenient.h"
#include "json/value.h"
#include "logging/log.h"
#include "persistence/sqlite/statement.h"
#include "system/host/home.h"
#include "system/time.h"

namespace morvellan_server::import::t3 {

namespace fs = std::filesystem;
using persistence::sqlite::Connection;
using persistence::sqlite::Statement;

namespace {

constexpr std::string_view kLabel = "T3";

constexpr std::string_view kThreads =
    "SELECT t.thread_id, t.title, t.default_provider, t.created_at, p.workspace_root,\n"
    "                t.payload_json\n"
    "         FROM orchestration_v2_projection_threads t\n"
    "         JOIN projection_projects p ON p.project_id = t.project_id\n"
    "         WHERE t.deleted_at IS NULL AND t.archived_at IS NULL";
constexpr std::string_view kProviderThreads =
    "SELECT payload_json FROM orchestration_v2_projection_provider_threads\n"
    "         WHERE thread_id = ?1 AND provider = ?2 ORDER BY updated_at DESC";
constexpr std::string_view kMessages =
    "SELECT role, payload_json FROM orchestration_v2_projection_messages\n"
    "         WHERE thread_id = ?1 AND streaming = 0 ORDER BY created_at";

// A payload that is not valid JSON counts as null.
json::Value payload_of(const std::string& text) {
    auto value = json::parse(text);
    return value ? std::move(*value) : json::Value();
}

const std::string* nested_text(const json::Value& value, std::string_view outer, std::string_view inner) {
    return json::lenient::text(json::lenient::member_or_null(value, outer), inner);
}

std::optional<std::int64_t> time_of(std::string_view text) {
    const auto parsed = system::time::parse_timestamp_ms(text);
    if (!parsed) return std::nullopt;
    return static_cast<std::int64_t>(*parsed);
}

std::optional<types::AgentKind> agent_of(std::string_view provider) {
    if (provider == "codex") return types::AgentKind::Codex;
    if (provider == "claudeAgent") return types::AgentKind::Claude;
    return std::nullopt;
}

struct Statements {
    Statement threads, providers, messages;
};

Result<std::optional<std::string>> native_id(Statement& providers, const std::string& thread,
                                             const std::string& provider) {
    providers.reset();
    MV_TRY(providers.bind_all(thread, provider));
    while (MV_TRY(providers.step())) {
        const json::Value payload = payload_of(MV_TRY(providers.lossy_text(0)));
        if (const std::string* id = nested_text(payload, "nativeThreadRef", "nativeId")) {
            return std::optional<std::string>(*id);
        }
    }
    return std::optional<std::string>();
}

Result<std::vector<ImportedMessage>> messages_of(Statement& rows, const std::string& thread, std::int64_t created_at) {
    rows.reset();
    MV_TRY(rows.bind(1, thread));
    std::vector<ImportedMessage> messages;
    MV_TRY(rows.each_row([&](const Statement& row) -> Status {
        const std::string role_text = MV_TRY(row.lossy_text(0));
        const json::Value payload = payload_of(MV_TRY(row.lossy_text(1)));
        if (role_text != "user" && role_text != "assistant") return {};
        const types::Role role = role_text == "user" ? types::Role::User : types::Role::Assistant;
        const std::string* stamp = json::lenient::text(payload, "createdAt");
        const std::int64_t time = (stamp ? time_of(*stamp) : std::nullopt).value_or(created_at);
        const std::string* text = json::lenient::text(payload, "text");
        push_message(messages, role, text ? std::string_view(*text) : std::string_view(), time);
        return {};
    }));
    return messages;
}

Result<std::vector<ImportedConversation>> read_database(const fs::path& path) {
    Connection db = MV_TRY(open_database(path));
    Statements st{MV_TRY(db.prepare(kThreads)), MV_TRY(db.prepare(kProviderThreads)), MV_TRY(db.prepare(kMessages))};
    std::vector<ImportedConversation> conversations;
    MV_TRY(st.threads.each_row([&](const Statement& row) -> Status {
        const std::string thread = MV_TRY(row.lossy_text(0));
        const std::string title = MV_TRY(row.lossy_text(1));
        const std::string provider = MV_TRY(row.lossy_text(2));
        const std::string created = MV_TRY(row.lossy_text(3));
        const std::string root = MV_TRY(row.lossy_text(4));
        const json::Value payload = payload_of(MV_TRY(row.lossy_text(5)));
        const std::optional<types::AgentKind> agent = agent_of(provider);
        if (!agent) {
            log_line(std::string(kLabel) + ": skipped " + thread + ": provider " + provider + " can't be resumed");
            return {};
        }
        const std::string* relation = nested_text(payload, "lineage", "relationshipToParent");
        if (relation != nullptr && *relation == "subagent") return {};
        std::optional<std::string> id = MV_TRY(native_id(st.providers, thread, provider));
        if (!id) {
            log_line(std::string(kLabel) + ": skipped " + thread + ": no native session id");
            return {};
        }
        ImportedConversation conversation;
        conversation.id = std::move(*id);
        conversation.created_at = time_of(created).value_or(0);
        conversation.messages = MV_TRY(messages_of(st.messages, thread, conversation.created_at));
        const std::string* worktree = json::lenient::text(payload, "worktreePath");
        conversation.folder = worktree ? *worktree : root;
        if (title != "New thread") conversation.title = title;
        if (const std::string* model = nested_text(payload, "modelSelection", "model")) conversation.model = *model;
        conversation.agent = *agent;
        conversations.push_back(std::move(conversation));
        return {};
    }));
    return conversations;
}

}  // namespace

std::vector<ImportedConversation> read_threads() {
    const std::optional<fs::path> home = system::host::home_folder();
    if (!home) {
        log_line(std::string(kLabel) + ": no home folder");
        return {};
    }
    const fs::path path = *home / ".t3" / "userdata" / "statev2.sqlite";
    const bool exists = regular_file_exists(path);
    log_line(std::string(kLabel) + ": reading " + shown(path) + " (exists: " + (exists ? "true" : "false") + ")");
    if (!exists) return {};
    auto read = read_database(path);
    if (!read) {
        logging::warn(kLogTarget, "couldn't read T3 Code threads: " + read.error());
        log_line(std::string(kLabel) + ": couldn't read the database: " + read.error());
        return {};
    }
    return std::move(*read);
}

}  // namespace morvellan_server::import::t3
