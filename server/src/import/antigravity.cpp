#include "import/antigravity.h"

#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "import/internal/files.h"
#include "json/lenient.h"
#include "json/value.h"
#include "provider/antigravity/antigravity.h"
#include "system/time.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::import::antigravity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "Antigravity";
// projects.json lists folders and names only.
constexpr std::size_t kMaxProjectsFileBytes = std::size_t{16} << 20;

using json::lenient::member;

// The member read as a time stamp; none when it is missing, no string or malformed.
std::optional<std::int64_t> time_member(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto parsed = system::time::parse_timestamp_ms(value->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return static_cast<std::int64_t>(*parsed);
}

// Short name to project folder; for a name given twice, the folder that sorts last.
std::unordered_map<std::string, std::string> project_names(const fs::path& home) {
    std::unordered_map<std::string, std::string> names;
    auto text = read_text(home / "projects.json", kMaxProjectsFileBytes);
    if (!text) return names;
    auto value = json::parse(*text);
    if (!value) return names;
    const json::Value* projects = member(*value, "projects");
    if (projects == nullptr || !projects->is_object()) return names;
    // The parsed object keeps its members in ascending key order.
    for (const auto& [folder, name] : projects->items()) {
        if (name.is_string()) names[name.get<std::string>()] = folder;
    }
    return names;
}

std::optional<std::string> recorded_root(const fs::path& folder) {
    auto text = read_text(folder / ".project_root", kMaxNoteBytes);
    if (!text) return std::nullopt;
    const std::string_view trimmed = utf8::trim_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::int64_t start_time(const json::Value& header) { return time_member(header, "startTime").value_or(0); }

// A chat file: one object, or JSON lines whose first value is the header. An error text when the
// file cannot be read; none when it is in neither shape.
Result<std::optional<ImportedConversation>> read_chat(const fs::path& path, const std::string& folder) {
    std::vector<ImportedMessage> messages;
    if (path.extension() == ".json") {
        const std::string text = MV_TRY(read_text(path, kMaxWholeFileBytes));
        auto value = json::parse(text);
        if (!value) return std::optional<ImportedConversation>{};
        const std::int64_t time = start_time(*value);
        if (const json::Value* list = member(*value, "messages"); list != nullptr && list->is_array()) {
            for (const json::Value& message : *list) read_message(messages, message, time);
        }
        return build_conversation(*value, folder, std::move(messages));
    }
    std::optional<json::Value> header;
    std::int64_t time = 0;
    MV_TRY(read_lines(path, [&](std::optional<std::string_view> line) {
        if (!line) return;
        auto value = json::parse(*line);
        if (!value) return;
        if (!header) {
            time = start_time(*value);
            header = std::move(*value);
            return;
        }
        read_message(messages, *value, time);
    }));
    if (!header) return std::optional<ImportedConversation>{};
    return build_conversation(*header, folder, std::move(messages));
}

}  // namespace

void read_message(std::vector<ImportedMessage>& messages, const json::Value& message, std::int64_t default_time) {
    const json::Value* type = member(message, "type");
    if (type == nullptr || !type->is_string()) return;
    types::Role role = types::Role::User;
    if (*type == "gemini") {
        role = types::Role::Assistant;
    } else if (*type != "user") {
        return;
    }
    const std::int64_t time = time_member(message, "timestamp").value_or(default_time);
    std::string text;
    if (const json::Value* content = member(message, "content"); content != nullptr) {
        if (content->is_string()) {
            text = content->get<std::string>();
        } else if (content->is_array()) {
            for (const json::Value& part : *content) {
                const json::Value* piece = member(part, "text");
                if (piece != nullptr && piece->is_string()) text += piece->get_ref<const std::string&>();
            }
        }
    }
    push_message(messages, role, text, time);
}

std::optional<ImportedConversation> build_conversation(const json::Value& header, std::string folder,
                                                       std::vector<ImportedMessage> messages) {
    const json::Value* session = member(header, "sessionId");
    if (session == nullptr || !session->is_string()) return std::nullopt;
    ImportedConversation record;
    record.id = session->get<std::string>();
    record.folder = std::move(folder);
    record.messages = std::move(messages);
    record.created_at = start_time(header);
    record.agent = types::AgentKind::Antigravity;
    return record;
}

std::vector<ImportedConversation> read_sessions() {
    const std::optional<fs::path> home = provider::antigravity::home_dir();
    if (!home) {
        log_line(std::string(kLabel) + ": no home folder");
        return {};
    }
    const std::unordered_map<std::string, std::string> names = project_names(*home);
    const fs::path tmp = *home / "tmp";
    std::error_code error;
    const bool exists = fs::is_directory(tmp, error);
    log_line(std::string(kLabel) + ": reading " + shown(tmp) + " (exists: " + (exists ? "true" : "false") + "), " +
             std::to_string(names.size()) + " projects in projects.json");
    std::vector<ImportedConversation> result;
    for (const fs::directory_entry& entry : list_folder(tmp)) {
        const std::string name = utf8::lossy(entry.path().filename().native());
        std::optional<std::string> folder;
        if (const auto known = names.find(name); known != names.end()) {
            folder = known->second;
        } else {
            folder = recorded_root(entry.path());
        }
        if (!folder) {
            log_line(std::string(kLabel) + ": skipped folder " + name + ": no project folder recorded for it");
            continue;
        }
        for (const fs::directory_entry& chat : list_folder(entry.path() / "chats")) {
            if (!chat.is_regular_file(error)) continue;
            auto record = read_chat(chat.path(), *folder);
            if (!record) {
                log_line(std::string(kLabel) + ": couldn't read " + shown(chat.path()) + ": " + record.error());
                continue;
            }
            if (!*record) {
                log_line(std::string(kLabel) + ": skipped " + shown(chat.path()) + ": unrecognized chat file");
                continue;
            }
            result.push_back(std::move(**record));
        }
    }
    return result;
}

}  // namespace morvellan_server::import::antigravity
