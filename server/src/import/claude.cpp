#include "import/claude.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "import/internal/files.h"
#include "import/internal/members.h"
#include "import/internal/type_search.h"
#include "json/reader.h"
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

// The four types read; every other line is passed over unread.
constexpr std::string_view kTypes[] = {"\"user\"", "\"assistant\"", "\"ai-title\"", "\"custom-title\""};

// What one walk over a line keeps: the members the import reads as their raw text, and the message's
// content, walked into as the line is, since the line's type may stand after it.
struct Line {
    std::string_view type, is_sidechain, is_meta, timestamp, session, cwd, ai_title, custom_title;
    std::string_view content;  // the message's "content" when that is no list
    bool content_listed = false;
    std::vector<RawPart> parts;  // the list's parts

    // One whole well-formed object, else false. The last line is forgotten, not the room its parts took.
    bool walk(std::string_view text) {
        *this = Line{.parts = std::move(parts)};
        parts.clear();
        json::Reader r(text);
        return each_member(r,
                           [&](std::string_view key) {
                               if (key == "message") return walk_message(r, text);
                               std::string_view* into = slot(key);
                               return into ? raw_value(r, text, *into) : skip(r);
                           }) &&
               r.finish();
    }

private:
    // Where a member read is kept; none for the others.
    std::string_view* slot(std::string_view key) {
        if (key == "type") return &type;
        if (key == "isSidechain") return &is_sidechain;
        if (key == "isMeta") return &is_meta;
        if (key == "timestamp") return &timestamp;
        if (key == "sessionId") return &session;
        if (key == "cwd") return &cwd;
        if (key == "aiTitle") return &ai_title;
        if (key == "customTitle") return &custom_title;
        return nullptr;
    }

    bool walk_message(json::Reader& r, std::string_view text) {
        forget_content();
        if (r.peek() != '{') return skip(r);
        return each_member(r, [&](std::string_view key) {
            if (key != "content") return skip(r);
            forget_content();
            if (r.peek() != '[') return raw_value(r, text, content);
            content_listed = true;
            return read_parts(r, text, parts);
        });
    }

    void forget_content() {
        content = {};
        content_listed = false;
        parts.clear();
    }
};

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
    Line line;  // the line being read, its parts' room kept from line to line

    void take(std::string_view text) {
        if (!line.walk(text)) return;
        if (is_string(line.type, "ai-title")) {
            ai_title = string_of(line.ai_title);
        } else if (is_string(line.type, "custom-title")) {
            custom_title = string_of(line.custom_title);
        } else if (const bool user = is_string(line.type, "user"); user || is_string(line.type, "assistant")) {
            take_message(user);
        }
    }

    void take_message(bool user) {
        if ((line.is_sidechain == "true" && !record.subagent) || line.is_meta == "true") return;
        const std::optional<std::string> stamp = string_of(line.timestamp);
        const std::optional<std::uint64_t> parsed = stamp ? system::time::parse_timestamp_ms(*stamp) : std::nullopt;
        const std::int64_t time = parsed ? static_cast<std::int64_t>(*parsed) : 0;
        if (!session) session = string_of(line.session);
        if (!folder) folder = string_of(line.cwd);
        if (!kept_any) record.created_at = time;
        kept_any = true;
        if (user) {
            std::optional<std::string> text =
                line.content_listed ? joined_texts(line.parts, "text", "\n") : string_of(line.content);
            if (text && typed_by_user(*text)) push_message(record.messages, types::Role::User, *text, time);
        } else if (line.content_listed) {
            push_message(record.messages, types::Role::Assistant, joined_texts(line.parts, "text", "\n\n"), time);
        }
    }
};

}  // namespace

std::optional<ImportedConversation> read_transcript(const fs::path& path) {
    Transcript walk;
    walk.record.agent = types::AgentKind::Claude;
    walk.record.subagent = path.parent_path().filename() == "subagents";
    const Status read = read_lines(path, [&](std::optional<std::string_view> line) {
        if (line && may_name_type(*line, kTypes)) walk.take(*line);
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
