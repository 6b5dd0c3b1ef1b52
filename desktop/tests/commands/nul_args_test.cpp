// Every command whose arguments name a path, a program, an argument or a link, given a text
// holding a NUL: the system would read it cut short and act on another file, program or link.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "commands/command_server.h"
#include "commands/pane.h"
#include "commands/register.h"
#include "commands/support/opener.h"
#include "commands/support/recording_handler.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "terminal/session/session.h"
#include "threads/ops.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
using command_table::Answer;
using morvellan_test::DefaultHandlers;
using morvellan_test::recorded;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using morvellan_test::write_recorder;
using Json = nlohmann::json;

const std::string kNul("\0", 1);

class NulArguments : public CommandGroupTest {
protected:
    void SetUp() override {
        state_->manage(std::make_shared<support::Opener>());
        ASSERT_NO_FATAL_FAILURE(serve(register_commands));
        write_file(project_ / "a.txt", "a\n");
        auto added = morvellan_server::threads::ops::add_project(*server_, project_.string());
        MV_ASSERT_OK(added);
        id_ = added->id;
        // Every program a cut text could start records that it ran.
        for (const char* program : {"xdg-open", "idea", "code"}) write_recorder(bin_ / program, started_);
        morvellan_test::write_script(bin_ / "fake-shell", "printf '%s\\0' \"$PWD\" >> '" + started_.string() + "'\n");
    }
    void TearDown() override {
        if (server_) morvellan_server::terminal::session::close_all(server_->terminals);
    }
    // From a window's pane, so that a terminal's channel binds.
    Answer call(const std::string& command, const Json& args) {
        command_table::Answers answers;
        command_table::Call c =
            command_table::make_call(command, args.dump(), command_table::AppHandle(state_), answers.resolver());
        c.view.page = pane_.page();
        EXPECT_TRUE(table_.invoke_handler(std::move(c)));
        EXPECT_TRUE(answers.wait_for(1)) << command;
        const auto got = answers.all();
        return got.empty() ? Answer{} : got[0].answer;
    }

    const fs::path project_ = fs::canonical(test_dir()) / "project";
    const fs::path bin_ = test_dir() / "bin";
    const fs::path started_ = test_dir() / "started.log";
    std::string id_;
    Pane pane_;
    DefaultHandlers handlers_;
    ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
    // No file manager answers on this bus, so a reveal would start xdg-open.
    ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (test_dir() / "no-bus").string()};
};

TEST_F(NulArguments, EveryCommandThatNamesAPathAProgramOrALinkRefusesOneHoldingNul) {
    // Each text's head names something that exists or could be made or run.
    const std::string inside = "a.txt" + kNul + "../../x";
    const std::string folder = project_.string() + kNul + "/../..";
    const std::string file = (project_ / "a.txt").string() + kNul + "x";
    const std::string shell = (bin_ / "fake-shell").string() + kNul + "--not-this";
    const std::string link = "https://good.example/" + kNul + ".evil.example";
    const std::string frames = "__CHANNEL__:1";
    const Json attachment = {{"kind", "file"}, {"path", file}, {"name", "a.txt"}};
    const auto path_text = [](const std::string& text) { return text + ": the path holds a NUL character"; };
    const auto link_text = [](const std::string& text) { return text + ": the link holds a NUL character"; };
    const struct {
        std::string command;
        Json args;
        std::string error;
    } rows[] = {
        {"add_project", {{"path", folder}}, path_text(folder)},
        {"create_project", {{"parent", folder}, {"name", "n"}}, path_text(folder)},
        {"relocate_project", {{"id", id_}, {"path", folder}}, path_text(folder)},
        {"attachment_for_path", {{"path", file}}, path_text(file)},
        {"is_folder", {{"path", folder}}, ""},
        {"read_file", {{"projectId", id_}, {"path", inside}}, path_text(inside)},
        {"save_text_file", {{"path", file}, {"text", "t"}}, path_text(file)},
        {"allow_preview", {{"path", file}}, path_text(file)},
        {"missing_files", {{"projectId", id_}, {"paths", {"a.txt", inside}}}, path_text(inside)},
        {"file_media", {{"projectId", id_}, {"paths", {inside}}}, path_text(inside)},
        {"accept_file", {{"projectId", id_}, {"path", inside}}, path_text(inside)},
        {"revert_file", {{"projectId", id_}, {"path", inside}}, path_text(inside)},
        {"git_file_diff", {{"projectId", id_}, {"path", inside}}, path_text(inside)},
        {"turn_files", {{"projectId", id_}, {"turn", {"0", "1"}}, {"paths", {inside}}}, path_text(inside)},
        {"turn_file_diff", {{"projectId", id_}, {"turn", {"0", "1"}}, {"path", inside}}, path_text(inside)},
        {"open_file", {{"projectId", id_}, {"path", inside}}, path_text(inside)},
        {"open_in_editor", {{"projectId", id_}, {"path", inside}}, path_text(inside)},
        {"reveal_file", {{"path", file}}, path_text(file)},
        {"open_url", {{"url", link}}, link_text(link)},
        {"open_agent", {{"path", file}}, path_text(file)},
        {"open_skill", {{"path", file}}, path_text(file)},
        {"open_mcp_config", {{"path", file}}, path_text(file)},
        {"import_background_image", {{"path", file}}, path_text(file)},
        {"export_logs", {{"path", file}}, path_text(file)},
        {"read_log", {{"channel", "main.log" + kNul + "x"}, {"offset", 0}}, path_text("main.log" + kNul + "x")},
        {"send_message",
         {{"threadId", "t"}, {"text", "see"}, {"attachments", {attachment}}, {"queue", false}},
         path_text(file)},
        {"edit_queued",
         {{"threadId", "t"}, {"messageId", "m"}, {"text", "see"}, {"attachments", {attachment}}},
         path_text(file)},
        {"save_mcp_server", {{"name", "s"}, {"server", {{"command", shell}}}}, path_text(shell)},
        {"save_mcp_server", {{"name", "s"}, {"server", {{"command", "sh"}, {"args", {"-c", file}}}}}, path_text(file)},
        {"save_mcp_server", {{"name", "s"}, {"server", {{"url", link}}}}, link_text(link)},
        {"terminal_spawn",
         {{"cwd", folder}, {"shell", (bin_ / "fake-shell").string()}, {"cols", 80}, {"rows", 24}, {"onFrame", frames}},
         path_text(folder)},
        {"terminal_spawn", {{"shell", shell}, {"cols", 80}, {"rows", 24}, {"onFrame", frames}}, path_text(shell)},
    };
    for (const auto& row : rows) {
        const Answer answer = call(row.command, row.args);
        if (row.error.empty()) {
            EXPECT_EQ(answer.json, "false") << row.command;
            continue;
        }
        EXPECT_FALSE(answer.resolved) << row.command;
        EXPECT_EQ(answer.json, command_table::quoted(row.error)) << row.command;
    }
    // Nothing ran, opened, was made or was saved. The one shell started after them records its
    // folder: a cut one would have recorded the project's.
    const fs::path home = fs::canonical(test_dir());
    const Answer control = call("terminal_spawn", {{"cwd", home.string()},
                                                   {"shell", (bin_ / "fake-shell").string()},
                                                   {"cols", 80},
                                                   {"rows", 24},
                                                   {"onFrame", frames}});
    EXPECT_TRUE(control.resolved) << control.json;
    EXPECT_EQ(morvellan_test::wait_recorded(started_, 1), std::vector<std::string>{home.string()});
    EXPECT_EQ(recorded(handlers_.links), std::vector<std::string>{});
    EXPECT_EQ(recorded(handlers_.files), std::vector<std::string>{});
    EXPECT_EQ(server_->store->read_settings().projects.size(), 1u);
    EXPECT_EQ(morvellan_test::read_file(project_ / "a.txt"), "a\n");
    EXPECT_FALSE(fs::exists(project_ / "n"));
    EXPECT_EQ(morvellan_server::terminal::session::list_sessions(server_->terminals).size(), 1u);
}

}  // namespace
}  // namespace morvellan::commands
