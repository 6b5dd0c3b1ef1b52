#include "import/claude.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "import/internal/files.h"
#include "json/lenient.h"
#include "json/value.h"
#include "provider/claude/cli/files.h"
#include "system/time.h"
#include "utf8/space.h"

namespace morvellan_server::import::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLabel = "Claude";

// Texts Claude Code writes into the user's turn that the user never typed: slash-command echoes,
// their output, the caveat before them, and the notice of a finished background agent.
constexpr std::string_view kNotTyped[] = {"<command-", "<local-command-", "Caveat: The messages below",
                                          "<task-notification>"};

using json::lenient::is_true;
using json::lenient::member;
using json::lenient::text_opt;

// The "text" strings of the parts whose type is "text", joined.
std::string text_parts(const json::Value& content, std::string_view separator) {
    std::string joined;
    bool first = true;
    for (const json::Value& part : content) {
        if (text_opt(part, "type") != "text") continue;
        const json::Value* text = member(part, "text");
        if (text == nullptr || !text->is_string()) continue;
        if (!first) joined += separator;
        joined += text->get_ref<const std::string&>();
        first = false;
    }
    return joined;
}

// Most lines of a transcript are of types read nowhere here, and parsing them costs most of the
// read. A line is parsed only when some "type" member in it holds one of the four types read, or
// when it holds an escape, which could spell either.
// memmem: '"' starts too many places in a line for a search that tries each of them.
std::size_t find_in(std::string_view line, std::string_view needle, std::size_t from = 0) {
    if (line.empty() || from >= line.size()) return std::string_view::npos;
    const void* at = ::memmem(line.data() + from, line.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - line.data());
}

bool may_be_read(std::string_view line) {
    if (find_in(line, "\\u") != std::string_view::npos) return true;
    constexpr std::string_view kKey = "\"type\"";
    constexpr std::string_view kTypes[] = {"\"user\"", "\"assistant\"", "\"ai-title\"", "\"custom-title\""};
    for (std::size_t at = find_in(line, kKey); at != std::string_view::npos; at = find_in(line, kKey, at + 1)) {
        std::string_view rest = line.substr(at + kKey.size());
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r"), rest.size()));
        if (!rest.starts_with(':')) continue;
        rest.remove_prefix(1);
        rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r"), rest.size()));
        for (const std::string_view type : kTypes) {
            if (rest.starts_with(type)) return true;
        }
    }
    return false;
}

bool typed_by_user(std::string_view text) {
    for (const std::string_view start : kNotTyped) {
        if (text.starts_with(start)) return false;
    }
    return !utf8::trim_space(text).empty();
}

// What the walk of one transcript gathers.
struct Transcript {
    ImportedConversation record;
    std::optional<std::string> session;
    std::optional<std::string> folder;
    std::optional<std::string> ai_title;
    std::optional<std::string> custom_title;
    bool kept_any = false;

    void take(const json::Value& line) {
        const std::optional<std::string> type = text_opt(line, "type");
        if (!type) return;
        if (*type == "ai-title") {
            ai_title = text_opt(line, "aiTitle");
        } else if (*type == "custom-title") {
            custom_title = text_opt(line, "customTitle");
        } else if (*type == "user" || *type == "assistant") {
            take_message(line, *type == "user");
        }
    }

    void take_message(const json::Value& line, bool user) {
        if ((is_true(line, "isSidechain") && !record.subagent) || is_true(line, "isMeta")) return;
        const std::optional<std::string> stamp = text_opt(line, "timestamp");
        const std::optional<std::uint64_t> parsed = stamp ? system::time::parse_timestamp_ms(*stamp) : std::nullopt;
        const std::int64_t time = parsed ? static_cast<std::int64_t>(*parsed) : 0;
        if (!session) session = text_opt(line, "sessionId");
        if (!folder) folder = text_opt(line, "cwd");
        if (!kept_any) record.created_at = time;
        kept_any = true;
        const json::Value* message = member(line, "message");
        const json::Value* content = message ? member(*message, "content") : nullptr;
        if (content == nullptr) return;
        if (user) {
            std::string text;
            if (content->is_string()) {
                text = content->get<std::string>();
            } else if (content->is_array()) {
                text = text_parts(*content, "\n");
            } else {
                return;
            }
            if (typed_by_user(text)) push_message(record.messages, types::Role::User, text, time);
        } else if (content->is_array()) {
            push_message(record.messages, types::Role::Assistant, text_parts(*content, "\n\n"), time);
        }
    }
};

}  // namespace

std::optional<ImportedConversation> read_transcript(const fs::path& path) {
    Transcript walk;
    walk.record.agent = types::AgentKind::Claude;
    walk.record.subagent = path.parent_path().filename() == "subagents";
    const Status read = read_lines(path, [&](std::optional<std::string_view> line) {
        if (!line || !may_be_read(*line)) return;
        auto value = json::parse(*line);
        if (value) walk.take(*value);
    });
    if (!read) {
        log_line(std::string(kLabel) + ": couldn't read " + shown(path) + ": " + read.error());
        return std::nullopt;
    }
    if (!walk.session || !walk.folder) {
        log_line(std::string(kLabel) + ": skipped " + shown(path) + ": no session id or folder");
        return std::nullopt;
    }
    walk.record.id = std::move(*walk.session);
    walk.record.folder = std::move(*walk.folder);
    walk.record.title = walk.custom_title ? std::move(walk.custom_title) : std::move(walk.ai_title);
    return std::move(walk.record);
}

std::vector<ImportedConversation> read_sessions() {
    const std::optional<fs::path> config = provider::claude::cli::config_dir();
    if (!config) {
        log_line(std::string(kLabel) + ": no home folder");
        return {};
    }
    const fs::path projects = *config / "projects";
    std::error_code error;
    const bool exists = fs::is_directory(projects, error);
    log_line(std::string(kLabel) + ": reading " + shown(projects) + " (exists: " + (exists ? "true" : "false") + ")");
    std::vector<ImportedConversation> result;
    for (const fs::directory_entry& project : list_folder(projects)) {
        for (const fs::directory_entry& entry : list_folder(project.path())) {
            std::vector<fs::path> candidates{entry.path()};
            const fs::path subagents = entry.path() / "subagents";
            if (fs::is_directory(subagents, error)) {
                for (const fs::directory_entry& run : list_folder(subagents)) candidates.push_back(run.path());
            }
            for (const fs::path& candidate : candidates) {
                if (candidate.extension() != ".jsonl") continue;
                if (auto record = read_transcript(candidate)) result.push_back(std::move(*record));
            }
        }
    }
    return result;
}

}  // namespace morvellan_server::import::claude
