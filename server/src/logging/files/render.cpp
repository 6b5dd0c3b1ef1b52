#include "logging/files/render.h"

#include "json/value.h"
#include "logging/files/time.h"
#include "logging/scrub.h"
#include "utf8/utf8.h"

namespace morvellan_server::logging::files {

namespace {

bool is_outline_kept(std::string_view name) {
    static constexpr std::string_view kept[] = {"key",   "type",   "kind",   "name",   "tool",    "role",       "event",
                                                "model", "status", "method", "action", "subtype", "stop_reason"};
    for (std::string_view k : kept) {
        if (name == k) return true;
    }
    return name.ends_with("id") || name.ends_with("ID") || name.ends_with("Id");
}

void outline(json::OrderedValue& value, bool keep) {
    if (value.is_string()) {
        if (!keep) value = "<" + std::to_string(utf8::char_count(value.get_ref<const std::string&>())) + " chars>";
    } else if (value.is_array()) {
        for (auto& element : value) outline(element, keep);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) outline(it.value(), is_outline_kept(it.key()));
    }
}

std::string chars_note(std::string_view text) { return "<" + std::to_string(utf8::char_count(text)) + " chars>"; }

std::string scrubbed_json(json::OrderedValue value) {
    scrub::scrub_json(value);
    return to_compact_json(value);
}

std::string scrubbed_text(std::string_view text) {
    return scrub::truncate_chars(scrub::scrub_text(text), scrub::kMessageLimit);
}

void append_tag(std::string& line, std::string_view tag, std::string_view value) {
    line += '[';
    line += tag;
    line += ' ';
    line += value;
    line += "] ";
}

}  // namespace

std::optional<json::OrderedValue> log_line_from_json(std::string_view text) {
    auto parsed = json::parse_ordered(text);
    if (!parsed) return std::nullopt;
    return std::move(parsed.value());
}

bool json_shows_error(const json::OrderedValue& value) {
    if (value.is_array()) {
        for (const auto& element : value) {
            if (json_shows_error(element)) return true;
        }
        return false;
    }
    if (!value.is_object()) return false;
    // A tool's result carries the tool's own output, whose wording is no error of the agent's.
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() == "type" && it.value().is_string() && it.value().get_ref<const std::string&>() == "tool_result") {
            return false;
        }
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& name = it.key();
        const auto& v = it.value();
        if (name == "is_error" && v.is_boolean()) {
            if (v.get<bool>()) return true;
            continue;
        }
        if ((name == "type" || name == "status" || name == "subtype") && v.is_string()) {
            if (mentions_error(v.get_ref<const std::string&>())) return true;
            continue;
        }
        if (json_shows_error(v)) return true;
    }
    return false;
}

void outline_json(json::OrderedValue& value) { outline(value, false); }

std::string to_compact_json(const json::OrderedValue& value) { return json::write_text(value); }

bool mentions_error(std::string_view text) {
    auto holds = [&](std::string_view word) {
        if (text.size() < word.size()) return false;
        for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
            std::size_t j = 0;
            for (; j < word.size(); ++j) {
                char c = text[i + j];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                if (c != word[j]) break;
            }
            if (j == word.size()) return true;
        }
        return false;
    };
    return holds("error") || holds("fail");
}

std::optional<std::string> render_entry(const LogEntry& entry) {
    LogLevel level = entry.level;
    std::string body;
    // Stray bytes are replaced before scrubbing: one in or before a secret would hide it from the rules.
    const std::string text = utf8::lossy(entry.body.text);
    switch (entry.body.kind) {
        case LogBody::Kind::Raw: {
            auto parsed = log_line_from_json(text);
            if (parsed && (parsed->is_array() || parsed->is_object()))
                body = scrubbed_json(std::move(*parsed));
            else
                body = scrubbed_text(text);
            break;
        }
        case LogBody::Kind::Outline: {
            auto parsed = log_line_from_json(text);
            const bool structured = parsed && (parsed->is_array() || parsed->is_object());
            if (structured && json_shows_error(*parsed)) {
                body = scrubbed_json(std::move(*parsed));
                level = LogLevel::Error;
            } else if (entry.level == LogLevel::Error) {
                return std::nullopt;
            } else if (structured) {
                outline_json(*parsed);
                body = scrubbed_json(std::move(*parsed));
            } else {
                body = chars_note(text);
            }
            break;
        }
        case LogBody::Kind::Text: body = scrubbed_text(text); break;
    }

    std::string line = format_log_time(entry.time);
    line += " [";
    line += level_word(level);
    line += "] ";
    if (entry.process_id) append_tag(line, "pid", std::to_string(*entry.process_id));
    if (entry.chat_id) {
        const std::string_view id = *entry.chat_id;
        append_tag(line, "thread", id.substr(0, utf8::char_offset(id, 8)));
    }
    if (entry.message_id) {
        const std::string_view id = *entry.message_id;
        append_tag(line, "message", id.substr(0, utf8::char_offset(id, 8)));
    }
    line += entry.source;
    if (!entry.source.empty() && !body.empty()) line += ": ";
    for (char c : body) {
        if (c == '\n')
            line += "\\n";
        else
            line += c;
    }
    // Files hold UTF-8 only, so that a later rewrite reads them back whole.
    return utf8::lossy(line);
}

}  // namespace morvellan_server::logging::files
