#include "import/claude.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "import/internal/files.h"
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

// Most lines of a transcript are of types read nowhere here, and a parse into values costs most of
// the read. Each line is walked once instead: the members the import reads are kept as their raw
// text and the rest only skipped, then decoded when the line's type is one that is read. A member
// named twice takes its last value, as a parse would.
struct Line {
    std::string_view type, is_sidechain, is_meta, timestamp, session, cwd, message, ai_title, custom_title;
};

// The raw text of the value at the reader's place, skipped; false when it is not well formed.
bool raw_value(json::Reader& r, std::string_view text, std::string_view& out) {
    r.peek();
    const std::size_t start = r.position();
    if (!r.skip_value()) return false;
    out = text.substr(start, r.position() - start);
    return true;
}

// The object's members named in `wanted`, each as raw text; false when the text is not one whole
// well-formed object.
template <std::size_t N>
bool raw_members(std::string_view text, const std::pair<std::string_view, std::string_view*> (&wanted)[N]) {
    json::Reader r(text);
    if (r.peek() != '{' || !r.begin_object()) return false;
    std::string_view key;
    while (r.next_key(key)) {
        std::string_view* into = nullptr;
        for (const auto& [name, slot] : wanted) {
            if (key == name) into = slot;
        }
        if (!r.read_colon()) return false;
        std::string_view ignored;
        if (!raw_value(r, text, into ? *into : ignored)) return false;
    }
    return !r.failed() && r.finish();
}

std::optional<std::string> string_of(std::string_view raw) {
    if (!raw.starts_with('"')) return std::nullopt;
    json::Reader r(raw);
    std::string out;
    if (!r.read_string(out)) return std::nullopt;
    return out;
}

// The "text" strings of the parts whose type is "text", joined; none when `raw` is no list.
std::optional<std::string> text_parts(std::string_view raw, std::string_view separator) {
    if (!raw.starts_with('[')) return std::nullopt;
    json::Reader r(raw);
    if (!r.begin_array()) return std::nullopt;
    std::string joined;
    bool first = true;
    while (r.next_element()) {
        std::string_view part;
        if (!raw_value(r, raw, part)) return std::nullopt;
        std::string_view type, text;
        if (!part.starts_with('{') || !raw_members(part, {{"type", &type}, {"text", &text}})) continue;
        if (string_of(type) != "text") continue;
        const std::optional<std::string> decoded = string_of(text);
        if (!decoded) continue;
        if (!first) joined += separator;
        joined += *decoded;
        first = false;
    }
    return joined;
}

// The next `"type"` from `from`: memchr finds its 'y', a byte rarer than its quote and letters, and
// runs far faster than memmem over long lines.
std::size_t find_type_key(std::string_view line, std::size_t from) {
    for (std::size_t at = from + 2; at + 4 <= line.size(); ++at) {
        const void* y = ::memchr(line.data() + at, 'y', line.size() - at - 3);
        if (y == nullptr) return std::string_view::npos;
        at = static_cast<std::size_t>(static_cast<const char*>(y) - line.data());
        // Byte by byte: a call to memcmp per 'y' costs more than the search.
        const char* key = line.data() + at - 2;
        if (key[0] == '"' && key[1] == 't' && key[3] == 'p' && key[4] == 'e' && key[5] == '"') return at - 2;
    }
    return std::string_view::npos;
}

// memchr from one backslash to the next: a two-byte memmem goes byte by byte.
bool has_unicode_escape(std::string_view line) {
    const char* at = line.data();
    const char* const end = line.data() + line.size();
    while (at < end) {
        const void* slash = ::memchr(at, '\\', static_cast<std::size_t>(end - at));
        if (slash == nullptr) return false;
        at = static_cast<const char*>(slash) + 1;
        if (at == end) return false;
        // An escaped backslash is one pair; the byte after it starts afresh.
        if (*at == 'u') return true;
        ++at;
    }
    return false;
}

// A line is walked only when some "type" member in it holds one of the four types read, or when it
// holds a \u escape, which could spell either: most lines are of other types, and a search costs
// less than a walk.
bool may_be_read(std::string_view line) {
    if (has_unicode_escape(line)) return true;
    constexpr std::string_view kKey = "\"type\"";
    constexpr std::string_view kTypes[] = {"\"user\"", "\"assistant\"", "\"ai-title\"", "\"custom-title\""};
    for (std::size_t at = find_type_key(line, 0); at != std::string_view::npos; at = find_type_key(line, at + 1)) {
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

    void take(std::string_view text) {
        Line line;
        const bool whole = raw_members(text, {{"type", &line.type},
                                              {"isSidechain", &line.is_sidechain},
                                              {"isMeta", &line.is_meta},
                                              {"timestamp", &line.timestamp},
                                              {"sessionId", &line.session},
                                              {"cwd", &line.cwd},
                                              {"message", &line.message},
                                              {"aiTitle", &line.ai_title},
                                              {"customTitle", &line.custom_title}});
        if (!whole) return;
        const std::optional<std::string> type = string_of(line.type);
        if (!type) return;
        if (*type == "ai-title") {
            ai_title = string_of(line.ai_title);
        } else if (*type == "custom-title") {
            custom_title = string_of(line.custom_title);
        } else if (*type == "user" || *type == "assistant") {
            take_message(line, *type == "user");
        }
    }

    void take_message(const Line& line, bool user) {
        if ((line.is_sidechain == "true" && !record.subagent) || line.is_meta == "true") return;
        const std::optional<std::string> stamp = string_of(line.timestamp);
        const std::optional<std::uint64_t> parsed = stamp ? system::time::parse_timestamp_ms(*stamp) : std::nullopt;
        const std::int64_t time = parsed ? static_cast<std::int64_t>(*parsed) : 0;
        if (!session) session = string_of(line.session);
        if (!folder) folder = string_of(line.cwd);
        if (!kept_any) record.created_at = time;
        kept_any = true;
        std::string_view content;
        if (!line.message.starts_with('{') || !raw_members(line.message, {{"content", &content}})) return;
        if (user) {
            std::optional<std::string> text = content.starts_with('"') ? string_of(content) : text_parts(content, "\n");
            if (text && typed_by_user(*text)) push_message(record.messages, types::Role::User, *text, time);
        } else if (auto text = text_parts(content, "\n\n")) {
            push_message(record.messages, types::Role::Assistant, *text, time);
        }
    }
};

}  // namespace

std::optional<ImportedConversation> read_transcript(const fs::path& path) {
    Transcript walk;
    walk.record.agent = types::AgentKind::Claude;
    walk.record.subagent = path.parent_path().filename() == "subagents";
    const Status read = read_lines(path, [&](std::optional<std::string_view> line) {
        if (line && may_be_read(*line)) walk.take(*line);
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
