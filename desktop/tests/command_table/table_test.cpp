#include "command_table/table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "command_table/calls.h"
#include "support/result_assert.h"

namespace morvellan::command_table {
namespace {

// The commands that answer on the calling thread and those that run as tasks, listed apart from
// the table so a name on the wrong arm shows.
const std::set<std::string> kImmediate = {"accept_file",
                                          "add_project",
                                          "allow_preview",
                                          "attachment_for_path",
                                          "cancel_turn",
                                          "check_for_updates",
                                          "checkpoints",
                                          "clear_thread",
                                          "create_folder",
                                          "create_project",
                                          "create_thread",
                                          "delete_thread",
                                          "edit_queued",
                                          "get_collapsed",
                                          "get_last_thread",
                                          "get_settings",
                                          "get_thread",
                                          "is_folder",
                                          "list_files",
                                          "list_folders",
                                          "list_mcp_servers",
                                          "list_plugins",
                                          "list_scheduled_tasks",
                                          "list_skills",
                                          "list_threads",
                                          "log_channels",
                                          "log_renderer",
                                          "mcp_tool_budget",
                                          "relocate_project",
                                          "remove_folder",
                                          "remove_project",
                                          "remove_queued",
                                          "remove_scheduled_task",
                                          "rename_folder",
                                          "rename_project",
                                          "rename_thread",
                                          "reorder_threads",
                                          "respond_approval",
                                          "restart_to_update",
                                          "restore_checkpoint",
                                          "revert_file",
                                          "run_checks",
                                          "save_pasted_image",
                                          "save_pasted_text",
                                          "save_scheduled_task",
                                          "save_settings",
                                          "save_text_file",
                                          "set_collapsed",
                                          "set_last_thread",
                                          "set_thread_access_mode",
                                          "set_thread_archived",
                                          "set_thread_compact_window",
                                          "set_thread_effort",
                                          "set_thread_model",
                                          "set_thread_plan_mode",
                                          "set_thread_role",
                                          "stop_subagent",
                                          "terminal_attach",
                                          "terminal_detach",
                                          "terminal_list",
                                          "terminal_resize",
                                          "terminal_write",
                                          "unwatch_skills",
                                          "update_status",
                                          "watch_agents",
                                          "watch_project",
                                          "watch_skills"};
const std::set<std::string> kTask = {"answer_secret",
                                     "claude_command",
                                     "claude_info",
                                     "clipboard_editor_data",
                                     "clipboard_files",
                                     "codex_command",
                                     "codex_info",
                                     "computer_action",
                                     "computer_screenshot",
                                     "copy_text",
                                     "create_agent",
                                     "default_permission_rules",
                                     "detect_agent",
                                     "enable_cli_mcp_server",
                                     "export_logs",
                                     "fetch_api_models",
                                     "file_media",
                                     "fork_thread",
                                     "get_usage",
                                     "git_branch",
                                     "git_changes",
                                     "git_file_diff",
                                     "import_background_image",
                                     "import_threads",
                                     "install_cli",
                                     "list_agents",
                                     "list_api_providers",
                                     "list_cli_mcp_servers",
                                     "list_models",
                                     "missing_files",
                                     "open_agent",
                                     "open_file",
                                     "open_in_editor",
                                     "open_logs_folder",
                                     "open_mcp_config",
                                     "open_plugins_folder",
                                     "open_skill",
                                     "open_skills_folder",
                                     "open_thread_logs",
                                     "open_url",
                                     "paste_clipboard_image",
                                     "read_file",
                                     "read_log",
                                     "refresh_cli_mcp_server",
                                     "remove_api_provider",
                                     "remove_mcp_server",
                                     "restart_mcp_server",
                                     "resume_queued",
                                     "reveal_file",
                                     "run_scheduled_task",
                                     "save_api_provider",
                                     "save_mcp_server",
                                     "scan_imports",
                                     "send_message",
                                     "set_thread_background",
                                     "set_thread_favorite",
                                     "set_thread_pinned",
                                     "steer_queued",
                                     "stop_goal",
                                     "terminal_close",
                                     "terminal_shells",
                                     "terminal_spawn",
                                     "turn_file_diff",
                                     "turn_files"};
const std::set<std::string> kInline = {"remove_scheduled_task", "save_scheduled_task", "set_thread_compact_window"};

TEST(CommandTable, HoldsEveryNameOnItsArm) {
    ASSERT_EQ(kImmediate.size(), 67u);
    ASSERT_EQ(kTask.size(), 64u);
    CommandTable table;
    std::set<std::string> seen;
    for (const auto& c : command_names()) {
        const std::string name(c.name);
        EXPECT_TRUE(seen.insert(name).second) << name << " twice";
        EXPECT_EQ(table.arm_of(name), c.arm) << name;
        if (c.arm == Arm::Task)
            EXPECT_TRUE(kTask.contains(name)) << name;
        else
            EXPECT_TRUE(kImmediate.contains(name)) << name;
        EXPECT_EQ(c.arm == Arm::Inline, kInline.contains(name)) << name;
    }
    EXPECT_EQ(seen.size(), 131u);
}

TEST(CommandTable, NamesNotInTheTableAreLeftUnansweredForTheShell) {
    CommandTable table;
    Answers answers;
    for (const std::string name :
         {"Get_thread", "get_thread ", "get_threa", "read_lo", "set_thread_compact_windows", "", "open_url\xff"}) {
        Call call = make_call(name, "{}", {}, answers.resolver());
        EXPECT_FALSE(table.invoke_handler(std::move(call))) << name;
        EXPECT_EQ(call.command, name) << "the call stays with the shell";
        EXPECT_FALSE(call.resolver.answered());
    }
    EXPECT_FALSE(table.invoke_handler(make_call(std::string("get_thread\0x", 12), "{}")));
    EXPECT_TRUE(answers.all().empty());
    EXPECT_EQ(not_found_text("Get_thread"), "Command Get_thread not found");
}

TEST(CommandTable, ABodyLessNameAnswersNotAvailableYetOnItsArm) {
    CommandTable table;
    Answers answers;
    for (const std::string name : {"read_log", "open_url", "get_thread", "set_thread_compact_window", "send_message"}) {
        ASSERT_TRUE(table.invoke_handler(make_call(name, "{}", {}, answers.resolver(name))));
    }
    ASSERT_TRUE(answers.wait_for(5));
    for (const auto& got : answers.all()) {
        EXPECT_FALSE(got.answer.resolved) << got.tag;
        EXPECT_EQ(got.answer.json, quoted(got.tag + " is not available yet"));
        const bool on_caller = got.thread == std::this_thread::get_id();
        EXPECT_EQ(on_caller, table.arm_of(got.tag) != Arm::Task) << got.tag;
    }
}

TEST(CommandTable, ABodyGoesOnlyToANameInTheTable) {
    CommandTable table;
    EXPECT_FALSE(table.set_body("no_such_command", [](Call&) {}));
    EXPECT_FALSE(table.set_body("Get_thread", [](Call&) {}));
    MV_EXPECT_OK(table.set_body("get_thread", [](Call&) {}));
}

}  // namespace
}  // namespace morvellan::command_table
