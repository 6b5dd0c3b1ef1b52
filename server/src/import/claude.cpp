#include "import/claude.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Whether the text at `at` starts something that makes its line worth walking: a backslash before a
// 'u' (an escape that could spell a type; an escaped backslash before a 'u' is a false alarm, which
// costs only a walk) or a `"type"` member whose value is one of the four types read.
bool reads_from(std::string_view line, std::size_t at) {
    if (line[at] == '\\') return at + 1 < line.size() && line[at + 1] == 'u';
    constexpr std::string_view kKey = "\"type\"";
    if (line.substr(at, kKey.size()) != kKey) return false;
    std::string_view rest = line.substr(at + kKey.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r"), rest.size()));
    if (!rest.starts_with(':')) return false;
    rest.remove_prefix(1);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r"), rest.size()));
    constexpr std::string_view kTypes[] = {"\"user\"", "\"assistant\"", "\"ai-title\"", "\"custom-title\""};
    for (const std::string_view type : kTypes) {
        if (rest.starts_with(type)) return true;
    }
    return false;
}

// Most lines are of other types, and a search costs less than a walk. Both things looked for are
// found in one pass, 16 bytes at a time: a backslash and a 'u' after it, or a quote, 't', 'e' and a
// quote where `"type"` would have them; only such a place is looked at whole.
bool may_be_read(std::string_view line) {
    const char* const bytes = line.data();
    const std::size_t size = line.size();
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i t = _mm_set1_epi8('t');
    const __m128i e = _mm_set1_epi8('e');
    const auto load = [&](std::size_t offset) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset));
    };
    // The last load reads 5 bytes past the block, so a block is taken while 21 bytes are left.
    for (; at + 21 <= size; at += 16) {
        const __m128i here = load(at);
        const __m128i next = load(at + 1);
        const __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(here, slash), _mm_cmpeq_epi8(next, u));
        const __m128i key =
            _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(next, t)),
                          _mm_and_si128(_mm_cmpeq_epi8(load(at + 4), e), _mm_cmpeq_epi8(load(at + 5), quote)));
        for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(escape, key))); mask != 0;
             mask &= mask - 1) {
            if (reads_from(line, at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
        }
    }
#endif
    for (; at < size; ++at) {
        if ((bytes[at] == '\\' || bytes[at] == '"') && reads_from(line, at)) return true;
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
