#include "import/codex.h"

#include <string.h>
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "import/internal/files.h"
#include "json/lenient.h"
#include "json/value.h"
#include "provider/codex/home.h"
#include "system/time.h"

namespace morvellan_server::import::codex {

namespace fs = std::filesystem;

namespace {

// The folder's identity when the path leads to one, links followed.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

constexpr std::string_view kLabel = "Codex";

// glibc's memmem skips through a long line many times faster than a search for the first byte.
bool contains(std::string_view text, std::string_view word) {
    return ::memmem(text.data(), text.size(), word.data(), word.size()) != nullptr;
}
// The index is one short line per named session.
constexpr std::size_t kMaxIndexBytes = kMaxWholeFileBytes;

std::optional<std::int64_t> time_of(const json::Value& object) {
    const std::string* text = json::lenient::text(object, "timestamp");
    if (text == nullptr) return std::nullopt;
    const auto parsed = system::time::parse_timestamp_ms(*text);
    if (!parsed) return std::nullopt;
    return static_cast<std::int64_t>(*parsed);
}

// What the walk over one rollout gathers.
struct Rollout {
    std::optional<ImportedConversation> record;  // set once the header is read
    std::vector<ImportedMessage> events, items;

    // False once nothing more of the file is wanted.
    bool take(std::optional<std::string_view> line) {
        if (!record) return take_header(line);
        if (line && contains(*line, "\"event_msg\"") && may_hold_message(*line)) {
            take_event(*line);
        }
        return true;
    }

    // Most events are of kinds never read (token counts, command output): a line that names none
    // of the kinds read is not parsed. Without an escape, a string equal to one of them stands in
    // the line as it is; with one, the line is parsed to be sure.
    static bool may_hold_message(std::string_view line) {
        const auto has = [&](std::string_view word) { return contains(line, word); };
        if (has("\\u")) return true;
        if (has("\"user_message\"") || has("\"agent_message\"")) return true;
        return has("\"item_completed\"") && (has("\"UserMessage\"") || has("\"AgentMessage\""));
    }

    bool take_header(std::optional<std::string_view> line) {
        if (!line) return true;  // too long to parse
        auto value = json::parse(*line);
        if (!value) return true;
        using json::lenient::member_or_null;
        using json::lenient::text;
        const json::Value& payload = member_or_null(*value, "payload");
        const std::string* type = text(*value, "type");
        const std::string* id = text(payload, "id");
        const std::string* cwd = text(payload, "cwd");
        if (type == nullptr || *type != "session_meta" || id == nullptr || cwd == nullptr) {
            return false;
        }
        ImportedConversation conversation;
        conversation.id = *id;
        conversation.folder = *cwd;
        conversation.created_at = time_of(payload).value_or(0);
        conversation.agent = types::AgentKind::Codex;
        const std::string* thread_source = text(payload, "thread_source");
        conversation.subagent =
            thread_source != nullptr && *thread_source != "user" ? true : member_or_null(payload, "source").is_object();
        record = std::move(conversation);
        return true;
    }

    void take_event(std::string_view line) {
        using json::lenient::member_or_null;
        using json::lenient::text;
        auto value = json::parse(line);
        if (!value) return;
        const std::string* type = text(*value, "type");
        if (type == nullptr || *type != "event_msg") return;
        const std::int64_t time = time_of(*value).value_or(record->created_at);
        const json::Value& payload = member_or_null(*value, "payload");
        const std::string* kind = text(payload, "type");
        if (kind == nullptr) return;
        if (*kind == "user_message" || *kind == "agent_message") {
            const std::string* message = text(payload, "message");
            const types::Role role = *kind == "user_message" ? types::Role::User : types::Role::Assistant;
            push_message(events, role, message ? std::string_view(*message) : std::string_view(), time);
        } else if (*kind == "item_completed") {
            const json::Value& item = member_or_null(payload, "item");
            const std::string* item_type = text(item, "type");
            if (item_type == nullptr) return;
            const json::Value& content = member_or_null(item, "content");
            if (*item_type == "UserMessage") {
                push_message(items, types::Role::User, content_text(content, "text"), time);
            } else if (*item_type == "AgentMessage") {
                push_message(items, types::Role::Assistant, content_text(content, "Text"), time);
            }
        }
    }
};

}  // namespace

std::vector<RolloutFile> list_rollout_files(const fs::path& folder) {
    std::vector<RolloutFile> found;
    std::set<std::pair<dev_t, ino_t>> walked;
    std::vector<fs::path> stack;
    if (const auto start = folder_identity(folder)) {
        walked.insert(*start);
        stack.push_back(folder);
    }
    while (!stack.empty()) {
        const fs::path current = std::move(stack.back());
        stack.pop_back();
        std::error_code error;
        fs::directory_iterator it(current, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            const fs::path& path = it->path();
            if (const auto identity = folder_identity(path)) {
                if (walked.insert(*identity).second) stack.push_back(path);
                continue;
            }
            if (path.extension() != ".jsonl") continue;
            std::error_code time_error;
            fs::file_time_type time = it->last_write_time(time_error);
            // A link that leads nowhere still counts; its read says why it gives nothing.
            if (time_error) time = fs::file_time_type::min();
            found.emplace_back(time, path);
        }
    }
    return found;
}

std::string content_text(const json::Value& content, std::string_view type) {
    std::string joined;
    if (!content.is_array()) return joined;
    bool first = true;
    for (const json::Value& part : content) {
        const std::string* part_type = json::lenient::text(part, "type");
        const std::string* text = json::lenient::text(part, "text");
        if (part_type == nullptr || *part_type != type || text == nullptr) continue;
        if (!first) joined += '\n';
        joined += *text;
        first = false;
    }
    return joined;
}

SessionIndex read_index(std::string_view text) {
    SessionIndex index;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto value = json::parse(line);
        if (!value) continue;
        const std::string* id = json::lenient::text(*value, "id");
        const std::string* name = json::lenient::text(*value, "thread_name");
        if (id != nullptr && name != nullptr) index.insert_or_assign(*id, *name);
    }
    return index;
}

std::optional<ImportedConversation> read_session(const fs::path& path, const SessionIndex& index) {
    auto file = open_regular(path);
    if (!file) {
        log_line(std::string(kLabel) + ": couldn't read " + shown(path) + ": " + file.error());
        return std::nullopt;
    }
    Rollout walk;
    // A failed read ends the walk like the file's end: before the header the file is skipped,
    // after it the messages so far stand.
    (void)system::fs::read_utf8_lines_until(*file, kMaxLineBytes, kRolloutBufferBytes,
                                            [&](std::optional<std::string_view> line) { return walk.take(line); });
    if (!walk.record) {
        log_line(std::string(kLabel) + ": skipped " + shown(path) + ": no session_meta with an id and folder");
        return std::nullopt;
    }
    ImportedConversation conversation = std::move(*walk.record);
    conversation.messages = walk.items.empty() ? std::move(walk.events) : std::move(walk.items);
    if (const auto named = index.find(conversation.id); named != index.end()) conversation.title = named->second;
    return conversation;
}

std::vector<ImportedConversation> read_sessions() {
    const std::optional<fs::path> home = provider::codex::codex_home();
    if (!home) {
        log_line(std::string(kLabel) + ": no home folder");
        return {};
    }
    const auto index_text = read_text(*home / "session_index.jsonl", kMaxIndexBytes);
    const SessionIndex index = read_index(index_text ? std::string_view(*index_text) : std::string_view());
    const fs::path sessions = *home / "sessions";
    const std::vector<RolloutFile> files = list_rollout_files(sessions);
    std::error_code error;
    const bool exists = fs::is_directory(sessions, error);
    log_line(std::string(kLabel) + ": reading " + shown(sessions) + " (exists: " + (exists ? "true" : "false") + "), " +
             std::to_string(files.size()) + " rollout files");
    std::vector<ImportedConversation> result;
    for (const auto& [time, path] : files) {
        if (auto record = read_session(path, index)) result.push_back(std::move(*record));
    }
    return result;
}

}  // namespace morvellan_server::import::codex
