#include "logging/report/report.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <utility>

#include "json/codec.h"
#include "logging/files/launch_folder.h"
#include "logging/files/time.h"
#include "logging/home_text.h"
#include "logging/log.h"
#include "logging/scrub.h"
#include "logging/system/system.h"
#include "logging/thread_log/chat_file.h"
#include "logging/thread_log/thread_log.h"
#include "permissions/tilde_path.h"
#include "persistence/store/store.h"
#include "provider/probe/locator.h"
#include "provider/probe/version.h"
#include "provider/turn/dispatch.h"
#include "settings/settings.h"
#include "system/fs/atomic_write.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"
#include "types/goal.h"
#include "types/message.h"
#include "types/tool_call.h"
#include "types/turn_checks.h"
#include "utf8/utf8.h"
#include "version.h"

namespace morvellan_server::logging::report {
namespace {

namespace fs = std::filesystem;
using types::AgentKind;

constexpr std::size_t kTimeKeyBytes = 23;  // "2025-01-02 03:04:05.678"

template <class T>
json::Value or_null(const std::optional<T>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

void section(std::string& out, std::string_view name, std::string_view body) {
    out += "\n== ";
    out += name;
    out += " ==\n";
    out += body;
    out += '\n';
}

// Line breaks as "\n", so a text stays on its line.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Some("…") with the text's quotes, backslashes and line breaks escaped, or None.
std::string option_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\")";
}

std::string seconds_between(std::uint64_t from, std::uint64_t to) {
    const std::uint64_t ms = to > from ? to - from : 0;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(ms) / 1000.0);
    return buffer;
}

void reply_lines(std::string& out, const types::Message& m) {
    out += files::format_log_time(m.createdAt);
    out += ' ';
    out += m.id.substr(0, utf8::char_offset(m.id, 8));
    out += ' ';
    out += types::label(m.role);
    out += ' ';
    out += types::debug_name(m.status);
    if (m.finishedAt) out += " in " + seconds_between(m.createdAt, *m.finishedAt) + "s";
    const auto failed = std::count_if(m.tools.begin(), m.tools.end(),
                                      [](const types::ToolCall& t) { return t.status == types::ToolStatus::Error; });
    out += ", " + std::to_string(utf8::char_count(m.text)) + " chars, " + std::to_string(m.tools.size()) + " tools (" +
           std::to_string(failed) + " failed), " + std::to_string(m.files.size()) + " files, " +
           std::to_string(m.approvals.size()) + " approvals";
    if (m.steer) out += ", steer";
    if (m.queued) out += ", queued";
    if (m.cutOff) out += ", cut off";
    if (!m.background.empty()) out += ", background tasks";
    if (!m.attachments.empty()) out += ", attachments";
    if (m.usage) {
        const types::TokenUsage& u = *m.usage;
        out += ", tokens in " + std::to_string(u.input + u.cacheRead + u.cacheWrite) + " out " +
               std::to_string(u.output) + " context " + std::to_string(u.context);
    }
    if (m.checks) {
        out += ", checks ";
        out += types::display_name(m.checks->status);
    }
    out += '\n';
    for (const types::ToolCall& t : m.tools) {
        if (t.status != types::ToolStatus::Error) continue;
        out += "    tool " + t.name + " " + t.id +
               " failed: " + one_line(scrub::truncate_chars(t.output ? *t.output : "no output", kToolOutputChars)) +
               "\n";
    }
    if (m.refusal) out += "    refused (" + option_text(m.refusal->category) + "): " + m.refusal->explanation + "\n";
    if (m.error) out += "    error: " + one_line(*m.error) + "\n";
}

// The time of a "<file>: <line>" text: the line's first 23 bytes when they end between characters.
std::string_view time_key(std::string_view text) {
    const std::size_t colon = text.find(": ");
    std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 2);
    if (rest.size() >= kTimeKeyBytes &&
        (rest.size() == kTimeKeyBytes || (static_cast<unsigned char>(rest[kTimeKeyBytes]) & 0xC0) != 0x80)) {
        rest = rest.substr(0, kTimeKeyBytes);
    }
    return rest;
}

ProjectState project_state(const types::Thread& chat, const settings::Settings& settings) {
    if (!chat.projectId) return std::nullopt;
    return Result<std::string>(MV_TRY(settings::find_project(settings, *chat.projectId)).path);
}

}  // namespace

std::string json_block(json::Value value) {
    try {
        scrub::scrub_json(value);
        return json::pretty_text(value);
    } catch (const std::exception& e) {
        return std::string("could not be written: ") + e.what();
    }
}

json::Value chat_section(const types::Thread& chat, const ProjectState& project) {
    json::Value out = json::Value::object();
    out["accessMode"] = std::string(types::text(chat.accessMode));
    out["agent"] = std::string(types::debug_name(chat.agent));
    out["archived"] = chat.archivedAt.has_value();
    if (provider::turn::traits(chat.agent)->built_in) {
        out["cli"] = "built in";
        out["cliVersion"] = std::string(kAppVersion);
    } else {
        auto command = provider::probe::cli_command(chat.agent);
        out["cli"] = command ? permissions::tilde_path(command->program) : command.error();
        out["cliVersion"] = command ? or_null(provider::probe::cli_version(chat.agent)) : json::Value();
    }
    out["compactWindow"] = or_null(chat.compactWindow);
    out["contextPending"] = chat.contextPending;
    out["createdAt"] = files::format_log_time(chat.createdAt);
    out["effort"] = or_null(chat.effort);
    if (chat.goal) {
        json::Value goal = json::Value::object();
        goal["checks"] = or_null(chat.goal->checks);
        goal["status"] = json::to_value(chat.goal->status);
        goal["tokensUsed"] = or_null(chat.goal->tokensUsed);
        out["goal"] = std::move(goal);
    } else {
        out["goal"] = nullptr;
    }
    out["id"] = chat.id;
    out["importedFrom"] = chat.importedFrom ? json::Value(permissions::tilde_path(*chat.importedFrom)) : json::Value();
    out["messages"] = chat.messages.size();
    out["model"] = or_null(chat.model);
    out["parent"] = chat.parent ? json::to_value(*chat.parent) : json::Value();
    out["planMode"] = chat.planMode;
    if (!project)
        out["project"] = "none (a chat)";
    else if (*project)
        out["project"] = permissions::tilde_path(**project);
    else
        out["project"] = "unavailable: " + project->error();
    out["role"] = or_null(chat.role);
    out["sessionId"] = or_null(chat.sessionId);
    out["title"] = chat.title;
    return out;
}

std::string replies_section(const types::MessageList& messages) {
    std::string out;
    for (const types::Message& m : messages) reply_lines(out, m);
    return scrub::scrub_text(out);
}

std::optional<std::string> next_warning_line(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("[warning]") != std::string::npos || line.find("[error]") != std::string::npos) {
            return utf8::lossy(line);
        }
    }
    return std::nullopt;
}

std::string launch_warnings() { return launch_warnings(files::session_folder()); }

std::string launch_warnings(const std::optional<fs::path>& launch_folder) {
    if (!launch_folder) return "";
    std::vector<std::string> lines;
    for (std::string_view name : {"main.log", "window.log"}) {
        std::ifstream in(*launch_folder / name, std::ios::binary);
        if (!in) continue;
        while (auto line = next_warning_line(in)) lines.push_back(std::string(name) + ": " + scrub::scrub_text(*line));
    }
    if (lines.empty()) return "none";
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return time_key(a) < time_key(b); });
    if (lines.size() > kWarningsKept) lines.erase(lines.begin(), lines.end() - kWarningsKept);
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::string earlier_launches(std::string_view chat_id) {
    return earlier_launches(thread_log::earlier_chat_logs(chat_id));
}

std::string earlier_launches(const std::vector<fs::path>& chat_logs) {
    std::string out;
    for (const fs::path& path : chat_logs) {
        const auto content = morvellan_server::system::fs::read_whole_file(path);
        if (!content) continue;
        const std::string text = utf8::lossy(*content);
        out += "-- " + utf8::lossy(path.parent_path().filename().string()) + " --\n";
        out += thread_log::split_header(text).log;
    }
    return out;
}

std::string report_text(const ReportParts& parts) {
    std::string out = "Morvellan chat report, " + parts.now + "\n";
    section(out, "System", json_block(parts.host));
    section(out, "Chat", json_block(parts.chat));
    section(out, "Replies", parts.replies);
    section(out, "This launch's warnings and errors", parts.warnings);
    section(out, "Settings", json_block(parts.settings));
    if (!parts.earlier.empty()) section(out, "Earlier launches", parts.earlier);
    return out;
}

Result<fs::path> chat_report(const persistence::store::Store& store, std::string_view chat_id) {
    const auto chat = store.find_thread(chat_id);
    if (!chat) return fail("Chat not found");
    const settings::Settings settings = store.read_settings();
    const ProjectState project = project_state(*chat, settings);
    ReportParts parts;
    parts.settings = settings::to_value(settings);
    parts.now = files::format_now();
    parts.host = system::host_info();
    parts.chat = chat_section(*chat, project);
    parts.replies = replies_section(chat->messages);
    parts.warnings = launch_warnings();
    parts.earlier = earlier_launches(chat_id);
    std::string text = report_text(parts);
    if (const auto home = home_text()) replace_home(text, *home);
    const fs::path path = MV_TRY(thread_log::write_header(chat_id, std::move(text)));
    MV_LOG_INFO(kLogTarget, "wrote a chat's report: " + path.string());
    return path;
}

}  // namespace morvellan_server::logging::report
