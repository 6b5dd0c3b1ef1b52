#include "command_table/table.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "json/text.h"
#include "logging/log.h"

namespace morvellan::command_table {

namespace {

constexpr std::string_view kLogTarget = "morvellan::command_table";

constexpr CommandName kCommands[] = {
    {"accept_file", Arm::Immediate},
    {"add_project", Arm::Immediate},
    {"allow_preview", Arm::Immediate},
    {"attachment_for_path", Arm::Immediate},
    {"cancel_turn", Arm::Immediate},
    {"check_for_updates", Arm::Immediate},
    {"checkpoints", Arm::Immediate},
    {"clear_thread", Arm::Immediate},
    {"create_folder", Arm::Immediate},
    {"create_project", Arm::Immediate},
    {"create_thread", Arm::Immediate},
    {"delete_thread", Arm::Immediate},
    {"edit_queued", Arm::Immediate},
    {"get_collapsed", Arm::Immediate},
    {"get_last_thread", Arm::Immediate},
    {"get_settings", Arm::Immediate},
    {"get_thread", Arm::Immediate},
    {"is_folder", Arm::Immediate},
    {"list_files", Arm::Immediate},
    {"list_folders", Arm::Immediate},
    {"list_mcp_servers", Arm::Immediate},
    {"list_plugins", Arm::Immediate},
    {"list_scheduled_tasks", Arm::Immediate},
    {"list_skills", Arm::Immediate},
    {"list_threads", Arm::Immediate},
    {"log_channels", Arm::Immediate},
    {"log_renderer", Arm::Immediate},
    {"mcp_tool_budget", Arm::Immediate},
    {"relocate_project", Arm::Immediate},
    {"remove_folder", Arm::Immediate},
    {"remove_project", Arm::Immediate},
    {"remove_queued", Arm::Immediate},
    {"rename_folder", Arm::Immediate},
    {"rename_project", Arm::Immediate},
    {"rename_thread", Arm::Immediate},
    {"reorder_threads", Arm::Immediate},
    {"respond_approval", Arm::Immediate},
    {"restart_to_update", Arm::Immediate},
    {"restore_checkpoint", Arm::Immediate},
    {"revert_file", Arm::Immediate},
    {"run_checks", Arm::Immediate},
    {"save_pasted_image", Arm::Immediate},
    {"save_pasted_text", Arm::Immediate},
    {"save_settings", Arm::Immediate},
    {"save_text_file", Arm::Immediate},
    {"set_collapsed", Arm::Immediate},
    {"set_last_thread", Arm::Immediate},
    {"set_thread_access_mode", Arm::Immediate},
    {"set_thread_archived", Arm::Immediate},
    {"set_thread_effort", Arm::Immediate},
    {"set_thread_model", Arm::Immediate},
    {"set_thread_plan_mode", Arm::Immediate},
    {"set_thread_role", Arm::Immediate},
    {"stop_subagent", Arm::Immediate},
    {"terminal_attach", Arm::Immediate},
    {"terminal_detach", Arm::Immediate},
    {"terminal_list", Arm::Immediate},
    {"terminal_resize", Arm::Immediate},
    {"terminal_write", Arm::Immediate},
    {"unwatch_skills", Arm::Immediate},
    {"update_status", Arm::Immediate},
    {"watch_agents", Arm::Immediate},
    {"watch_project", Arm::Immediate},
    {"watch_skills", Arm::Immediate},
    {"answer_secret", Arm::Task},
    {"claude_command", Arm::Task},
    {"claude_info", Arm::Task},
    {"clipboard_editor_data", Arm::Task},
    {"clipboard_files", Arm::Task},
    {"codex_command", Arm::Task},
    {"codex_info", Arm::Task},
    {"computer_action", Arm::Task},
    {"computer_screenshot", Arm::Task},
    {"copy_text", Arm::Task},
    {"create_agent", Arm::Task},
    {"default_permission_rules", Arm::Task},
    {"detect_agent", Arm::Task},
    {"enable_cli_mcp_server", Arm::Task},
    {"export_logs", Arm::Task},
    {"fetch_api_models", Arm::Task},
    {"file_media", Arm::Task},
    {"fork_thread", Arm::Task},
    {"get_usage", Arm::Task},
    {"git_branch", Arm::Task},
    {"git_changes", Arm::Task},
    {"git_file_diff", Arm::Task},
    {"import_background_image", Arm::Task},
    {"import_threads", Arm::Task},
    {"install_cli", Arm::Task},
    {"list_agents", Arm::Task},
    {"list_api_providers", Arm::Task},
    {"list_cli_mcp_servers", Arm::Task},
    {"list_models", Arm::Task},
    {"missing_files", Arm::Task},
    {"open_agent", Arm::Task},
    {"open_file", Arm::Task},
    {"open_in_editor", Arm::Task},
    {"open_logs_folder", Arm::Task},
    {"open_mcp_config", Arm::Task},
    {"open_plugins_folder", Arm::Task},
    {"open_skill", Arm::Task},
    {"open_skills_folder", Arm::Task},
    {"open_thread_logs", Arm::Task},
    {"open_url", Arm::Task},
    {"paste_clipboard_image", Arm::Task},
    {"read_file", Arm::Task},
    {"read_log", Arm::Task},
    {"refresh_cli_mcp_server", Arm::Task},
    {"remove_api_provider", Arm::Task},
    {"remove_mcp_server", Arm::Task},
    {"restart_mcp_server", Arm::Task},
    {"resume_queued", Arm::Task},
    {"reveal_file", Arm::Task},
    {"run_scheduled_task", Arm::Task},
    {"save_api_provider", Arm::Task},
    {"save_mcp_server", Arm::Task},
    {"scan_imports", Arm::Task},
    {"send_message", Arm::Task},
    {"set_thread_background", Arm::Task},
    {"set_thread_favorite", Arm::Task},
    {"set_thread_pinned", Arm::Task},
    {"steer_queued", Arm::Task},
    {"stop_goal", Arm::Task},
    {"terminal_close", Arm::Task},
    {"terminal_shells", Arm::Task},
    {"terminal_spawn", Arm::Task},
    {"turn_file_diff", Arm::Task},
    {"turn_files", Arm::Task},
    {"remove_scheduled_task", Arm::Inline},
    {"save_scheduled_task", Arm::Inline},
    {"set_thread_compact_window", Arm::Inline},
};

// Task calls are named by their number, as the runtime names its tasks; immediate ones by command.
std::string panicked(const Call& call, std::uint64_t task, const std::exception* e) {
    std::string out = task ? "task " + std::to_string(task) : "command " + call.command;
    out += " panicked";
    if (e) {
        out += " with message ";
        out += morvellan_server::json::debug_quoted(e->what());
    }
    return out;
}

// The call this thread runs, for panicked_here.
struct Running {
    const Call* call = nullptr;
    std::uint64_t task = 0;
};
thread_local Running running;

class RunningHere {
public:
    RunningHere(const Call& call, std::uint64_t task) : saved_(running) { running = Running{&call, task}; }
    RunningHere(const RunningHere&) = delete;
    RunningHere& operator=(const RunningHere&) = delete;
    ~RunningHere() { running = saved_; }

private:
    Running saved_;
};

// A body that throws still answers its call; the program goes on.
void run_guarded(const Handler& handler, Call& call, std::uint64_t task) {
    const RunningHere here(call, task);
    try {
        handler(call);
    } catch (const std::exception& e) {
        const std::string text = panicked(call, task, &e);
        morvellan_server::logging::error(kLogTarget, call.command + ": " + text);
        call.resolver.reject(text);
    } catch (...) {
        const std::string text = panicked(call, task, nullptr);
        morvellan_server::logging::error(kLogTarget, call.command + ": " + text);
        call.resolver.reject(text);
    }
}

}  // namespace

std::span<const CommandName> command_names() { return kCommands; }

std::string not_found_text(std::string_view command) {
    std::string out = "Command ";
    out += command;
    out += " not found";
    return out;
}

std::string panicked_here(const std::exception* e) {
    if (!running.call) {
        Call none;
        none.command = "unknown";
        return panicked(none, 0, e);
    }
    const std::string text = panicked(*running.call, running.task, e);
    morvellan_server::logging::error(kLogTarget, running.call->command + ": " + text);
    return text;
}

CommandTable::CommandTable(morvellan_server::system::pool::BlockingPool& pool) : pool_(pool) {
    const auto placeholder = std::make_shared<const Handler>(not_available_yet());
    entries_.reserve(std::size(kCommands));
    for (const auto& c : kCommands) entries_.push_back(Entry{c.name, c.arm, placeholder});
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.name.size() < b.name.size(); });
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        auto& range = by_length_[entries_[i].name.size()];
        if (range.first == range.second) range.first = static_cast<std::uint16_t>(i);
        range.second = static_cast<std::uint16_t>(i + 1);
    }
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    if (name.size() < kShortest || name.size() > kLongest) return nullptr;
    const auto [first, last] = by_length_[name.size()];
    for (std::size_t i = first; i < last; ++i) {
        if (std::memcmp(entries_[i].name.data(), name.data(), name.size()) == 0) return &entries_[i];
    }
    return nullptr;
}

std::optional<Arm> CommandTable::arm_of(std::string_view name) const {
    if (const Entry* e = find(name)) return e->arm;
    return std::nullopt;
}

Status CommandTable::set_body(std::string_view name, Handler handler) {
    auto e = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.name == name; });
    if (e == entries_.end()) return morvellan_server::fail("There is no command named " + std::string(name));
    e->handler = std::make_shared<const Handler>(std::move(handler));
    return {};
}

bool CommandTable::invoke_handler(Call&& call) const {
    const Entry* entry = find(call.command);
    if (!entry) return false;
    if (entry->arm == Arm::Task) {
        run_task(*entry, std::move(call));
    } else {
        run_guarded(*entry->handler, call, 0);
    }
    return true;
}

void CommandTable::run_task(const Entry& entry, Call&& call) const {
    const std::uint64_t number = tasks_.fetch_add(1, std::memory_order_relaxed) + 1;
    const Resolver resolver = call.resolver;
    const std::string command = call.command;
    morvellan_server::Status started = pool_.submit(
        [handler = entry.handler, call = std::move(call), number]() mutable { run_guarded(*handler, call, number); });
    if (!started) {
        morvellan_server::logging::error(kLogTarget, command + ": " + started.error());
        resolver.reject("task " + std::to_string(number) + " was cancelled");
    }
}

}  // namespace morvellan::command_table
