#include "import/codex.h"

#include <string.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "import/internal/files.h"
#include "import/internal/members.h"
#include "import/internal/type_search.h"
#include "json/lenient.h"
#include "json/reader.h"
#include "json/value.h"
#include "provider/codex/home.h"
#include "system/lines.h"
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

// A message stands only in an event whose payload's type, or whose item's type, is one of these;
// every other line costs the search alone.
constexpr std::string_view kMessageTypes[] = {"\"user_message\"", "\"agent_message\"", "\"UserMessage\"",
                                              "\"AgentMessage\""};

// What one walk over an event line keeps: its own members as raw text, walked into "payload" and
// its "item" as the line is, since the line's own type may stand after them.
struct Event {
    std::string_view type, timestamp;
    std::string_view kind, message, item_type;  // the payload's, and its item's type
    std::vector<RawPart> parts;                 // the item's content, when that is a list

    // One whole well-formed object, else false. The last line is forgotten, not the room its parts took.
    bool walk(std::string_view text) {
        *this = Event{.parts = std::move(parts)};
        parts.clear();
        json::Reader r(text);
        return each_member(r,
                           [&](std::string_view key) {
                               if (key == "type") return raw_value(r, text, type);
                               if (key == "timestamp") return raw_value(r, text, timestamp);
                               if (key == "payload") return walk_payload(r, text);
                               return skip(r);
                           }) &&
               r.finish();
    }

private:
    bool walk_payload(json::Reader& r, std::string_view text) {
        kind = message = {};
        forget_item();
        if (r.peek() != '{') return skip(r);
        return each_member(r, [&](std::string_view key) {
            if (key == "type") return raw_value(r, text, kind);
            if (key == "message") return raw_value(r, text, message);
            if (key == "item") return walk_item(r, text);
            return skip(r);
        });
    }

    bool walk_item(json::Reader& r, std::string_view text) {
        forget_item();
        if (r.peek() != '{') return skip(r);
        return each_member(r, [&](std::string_view key) {
            if (key == "type") return raw_value(r, text, item_type);
            if (key != "content") return skip(r);
            parts.clear();
            return r.peek() == '[' ? read_parts(r, text, parts) : skip(r);
        });
    }

    void forget_item() {
        item_type = {};
        parts.clear();
    }
};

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
    Event event;  // the line being read, its parts' room kept from line to line

    // False once nothing more of the file is wanted.
    bool take(std::optional<std::string_view> line) {
        if (!record) return take_header(line);
        if (line && may_name_type(*line, kMessageTypes) && contains(*line, "\"event_msg\"")) take_event(*line);
        return true;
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
        if (!event.walk(line) || !is_string(event.type, "event_msg")) return;
        const std::optional<std::string> stamp = string_of(event.timestamp);
        const std::optional<std::uint64_t> parsed = stamp ? system::time::parse_timestamp_ms(*stamp) : std::nullopt;
        const std::int64_t time = parsed ? static_cast<std::int64_t>(*parsed) : record->created_at;
        const bool user = is_string(event.kind, "user_message");
        if (user || is_string(event.kind, "agent_message")) {
            const types::Role role = user ? types::Role::User : types::Role::Assistant;
            push_message(events, role, string_of(event.message).value_or(std::string()), time);
        } else if (is_string(event.kind, "item_completed")) {
            if (is_string(event.item_type, "UserMessage")) {
                push_message(items, types::Role::User, joined_texts(event.parts, "text", "\n"), time);
            } else if (is_string(event.item_type, "AgentMessage")) {
                push_message(items, types::Role::Assistant, joined_texts(event.parts, "Text", "\n"), time);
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
    for (std::string_view line : system::Lines(text, system::CarriageReturn::Dropped)) {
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
