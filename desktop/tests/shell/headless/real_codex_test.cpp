// The pinned Codex CLI (scripts/peers.sh) as a chat's agent, against the Responses stand-in,
// driven only through the headless shell's commands; skipped when the CLI is missing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "import/import_on_folders.h"
#include "json/value.h"
#include "shell/headless/chat_stream.h"
#include "shell/headless/client.h"
#include "support/codex_app_server.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/responses_standin.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif
#ifndef MORVELLAN_HELPER_BINARY
#error "MORVELLAN_HELPER_BINARY names the morvellan-helper executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
namespace ms = morvellan_server;
using morvellan_test::dump;
using morvellan_test::Emitted;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::test_marker;
using EnvChange = morvellan_server::system::process::EnvChange;

constexpr std::string_view kKeyVar = "MORVELLAN_TEST_RESPONSES_KEY";

class HeadlessRealCodex : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(cli, "codex");
        const fs::path peers = std::getenv("MORVELLAN_PEERS_DIR");
        bin_ = peers / "node_modules" / ".bin";
        // Codex wants its home outside /tmp: a folder in the build tree.
        const fs::path homes = peers.parent_path() / "codex-homes";
        fs::create_directories(homes);
        std::string pattern = (homes / "home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        codex_home_ = pattern;
        morvellan_test::write_file(codex_home_ / "config.toml", model_.codex_config("gpt-5.1-codex-mini", kKeyVar));
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(project_);
        ASSERT_EQ(std::system(("git init -q '" + project_.string() + "'").c_str()), 0);
    }
    void TearDown() override {
        shell_.reset();
        std::error_code ec;
        if (!codex_home_.empty()) fs::remove_all(codex_home_, ec);
    }

    HeadlessClient& start() {
        const char* path = std::getenv("PATH");
        const std::string marker = test_marker();
        shell_.emplace(MORVELLAN_HEADLESS_BINARY,
                       std::vector<EnvChange>{
                           {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
                           {"TMPDIR", (dir_ / "tmp").string()},
                           {"CODEX_HOME", codex_home_.string()},
                           {std::string(kKeyVar), "sk-stand-in"},
                           {"OPENAI_API_KEY", std::nullopt},
                           {"CODEX_API_KEY", std::nullopt},
                           {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)},
                       });
        return *shell_;
    }

    Json send(const std::string& chat, const std::string& text) {
        return shell_->ok("send_message",
                          {{"threadId", chat}, {"text", text}, {"attachments", Json::array()}, {"queue", false}});
    }
    bool turn_completed(const std::string& chat, std::size_t count) {
        return morvellan_test::wait_event(*shell_, chat, "turnCompleted", count);
    }
    std::vector<Emitted> emitted(const std::string& chat) { return morvellan_test::emitted(*shell_, chat); }
    std::vector<pid_t> app_servers() { return morvellan_test::agents_of(*shell_, "app-server"); }
    // Waits until no app-server of the shell runs; false after the hang guard.
    bool app_servers_gone() {
        const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
        while (!app_servers().empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Every line of the Codex agent logs under the data folder.
    std::string agent_log() {
        std::string text;
        for (const auto& file : fs::recursive_directory_iterator(std::getenv("XDG_DATA_HOME")))
            if (file.path().filename() == "agent-codex.log") text += morvellan_test::read_file(file.path());
        return text;
    }
    // Codex shows the answer's text only once its item is complete, so a turn is known to be under
    // way (its id answered) once the service has the request.
    bool service_asked_for(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
        while (requests_for(text) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // The requests whose last user text is `text`.
    std::size_t requests_for(std::string_view text) {
        std::size_t count = 0;
        for (const auto& seen : model_.seen()) count += seen.user_text == text;
        return count;
    }

    void quit_and_expect_nothing_left() {
        shell_->send("quit");
        ASSERT_TRUE(shell_->wait_exit());
        EXPECT_EQ(shell_->exit_status()->code, 0);
        shell_.reset();
        morvellan_test::expect_nothing_marked_left();
    }

    morvellan_test::StandInInit init_;
    fs::path dir_ = morvellan_test::test_dir();
    fs::path project_ = dir_ / "project";
    fs::path bin_;
    fs::path codex_home_;
    morvellan_test::ResponsesStandin model_;
    std::optional<HeadlessClient> shell_;
};

TEST_F(HeadlessRealCodex, ACommandTurnThenAResumedTurnASteerAndTheChatSurvivesARestart) {
    HeadlessClient& shell = start();
    const std::string id =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "codex"}, {"accessMode", "full-access"}}).id;
    ASSERT_FALSE(id.empty());

    // A turn that runs a command in the project.
    const fs::path marker_file = project_ / "ran.txt";
    const Json first = send(id, "RUN: echo ran > " + marker_file.string());
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    EXPECT_EQ(morvellan_test::read_file(marker_file), "ran\n") << dump(emitted(id));
    // Each turn has an app-server of its own: the first has ended before the next message.
    ASSERT_TRUE(app_servers_gone()) << "the first app-server still runs";
    const std::string log_after_first = agent_log();
    EXPECT_EQ(log_after_first.find("(resumed)"), std::string::npos) << log_after_first;
    const std::string session = shell.ok("get_thread", {{"id", id}}).value("sessionId", "");
    ASSERT_FALSE(session.empty());

    // The second message opens a new app-server on the stored thread.
    const Json second = send(id, "say hello");
    ASSERT_TRUE(turn_completed(id, 2)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    // The same thread, resumed: its start is logged so and the chat keeps the thread's id.
    const std::string resumed = agent_log().substr(log_after_first.size());
    EXPECT_NE(resumed.find("(resumed)"), std::string::npos) << resumed;
    EXPECT_EQ(shell.ok("get_thread", {{"id", id}}).value("sessionId", ""), session);
    // The service saw the first turn's history in the resumed thread's request.
    bool history = false;
    for (const auto& seen : model_.seen())
        if (seen.user_text == "say hello") history = history || seen.body.find("echo ran") != std::string::npos;
    EXPECT_TRUE(history) << "the resumed request carries no history";
    ASSERT_TRUE(app_servers_gone());

    // A message during a slow answer is steered into the running turn: the reply so far ends there
    // and the answer to the steer follows in a reply of its own.
    send(id, "SLOW");
    ASSERT_TRUE(service_asked_for("SLOW")) << dump(emitted(id));
    const Json steer = send(id, "and one more thing");
    EXPECT_EQ(steer.value("steer", false), true) << steer.dump();
    ASSERT_TRUE(turn_completed(id, 4)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    EXPECT_EQ(requests_for("and one more thing"), 1u) << "the steer did not reach the service once";

    // The stream, with the messages written into a running agent taken from the sends' answers.
    std::vector<Emitted> stream = emitted(id);
    ASSERT_EQ(stream.size(), 7u) << dump(stream);
    stream.insert(stream.begin() + 6, morvellan_test::emitted_of(steer));
    EXPECT_EQ(stream[0].id, first.value("id", ""));
    EXPECT_EQ(stream[1].role, "assistant");
    ASSERT_EQ(stream[1].tools.size(), 1u) << dump(stream);
    EXPECT_TRUE(stream[1].tools[0].starts_with("Shell ")) << stream[1].tools[0];
    EXPECT_EQ(stream[1].text, "Done.");
    EXPECT_EQ(stream[2].id, second.value("id", ""));
    EXPECT_EQ(stream[3].text, "Hello from the stand-in.");
    EXPECT_EQ(stream[4].text, "SLOW");
    EXPECT_EQ(stream[6].text, "and one more thing");
    EXPECT_EQ(stream[7].role, "assistant");
    EXPECT_EQ(stream[7].text, "Hello from the stand-in.");
    for (const std::size_t reply : {1, 3, 5, 7}) EXPECT_EQ(stream[reply].status, "complete") << reply << dump(stream);
    quit_and_expect_nothing_left();

    // A new shell on the same HOME reads the chat back as it was emitted, and starts nothing.
    HeadlessClient& again = start();
    const Json listed = again.ok("list_threads");
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], id);
    const Json stored = again.ok("get_thread", {{"id", id}});
    morvellan_test::expect_stored_as_emitted(stored, stream);
    EXPECT_EQ(stored["messages"][0], first);
    EXPECT_EQ(stored.value("sessionId", ""), session);
    EXPECT_EQ(app_servers(), std::vector<pid_t>{});
    quit_and_expect_nothing_left();
}

TEST_F(HeadlessRealCodex, StoppingASlowTurnEndsItsAppServerAndTheChatGoesOn) {
    HeadlessClient& shell = start();
    const std::string id =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "codex"}, {"accessMode", "full-access"}}).id;
    ASSERT_FALSE(id.empty());
    send(id, "SLOW");
    ASSERT_TRUE(service_asked_for("SLOW")) << dump(emitted(id)) << shell.stderr_text();
    ASSERT_EQ(app_servers().size(), 1u) << dump(emitted(id)) << shell.stderr_text();
    shell.ok("cancel_turn", {{"threadId", id}});
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id));
    EXPECT_TRUE(app_servers_gone()) << "the stopped turn's app-server still runs";

    const std::vector<Emitted> stream = emitted(id);
    ASSERT_EQ(stream.size(), 2u) << dump(stream);
    EXPECT_EQ(stream[1].status, "cancelled") << dump(stream);
    const Json stored = shell.ok("get_thread", {{"id", id}});
    morvellan_test::expect_stored_as_emitted(stored, stream);

    // The chat takes the next message on a new app-server.
    send(id, "say hello");
    ASSERT_TRUE(turn_completed(id, 2)) << dump(emitted(id));
    EXPECT_EQ(emitted(id).back().text, "Hello from the stand-in.") << dump(emitted(id));
    quit_and_expect_nothing_left();
}

// The helper beside the shell serves the hooks and the proxy: Codex's command lines name it, the
// proxy that runs during a turn is it, and a deny rule reaches Codex through its hook.
TEST_F(HeadlessRealCodex, TheHelperServesTheProxyAndTheHookThatAppliesADenyRule) {
    HeadlessClient& shell = start();
    const Json rule = {{"id", "deny-rm"}, {"kind", "command"}, {"pattern", "rm"}, {"effect", "deny"}};
    morvellan_test::save_only_rule(shell, rule);
    const std::string id =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "codex"}, {"accessMode", "full-access"}}).id;
    ASSERT_FALSE(id.empty());
    const std::string helper = fs::canonical(MORVELLAN_HELPER_BINARY).string();

    send(id, "SLOW");
    ASSERT_TRUE(service_asked_for("SLOW")) << dump(emitted(id)) << shell.stderr_text();
    const std::vector<pid_t> servers = app_servers();
    ASSERT_EQ(servers.size(), 1u) << shell.stderr_text();
    EXPECT_NE(morvellan_test::command_line(servers[0]).find("'" + helper + "' --permission-hook codex"),
              std::string::npos)
        << morvellan_test::command_line(servers[0]);
    // Codex starts its MCP servers with the thread; the proxy among its descendants is the helper.
    std::vector<std::string> proxy;
    const auto deadline = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    while (proxy.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<pid_t> below = morvellan_test::children_of(servers[0]);
        for (std::size_t i = 0; i < below.size() && proxy.empty(); ++i) {
            std::vector<std::string> args = morvellan_test::proc_texts(below[i], "cmdline");
            if (args.size() > 1 && args[1] == "--mcp-proxy") proxy = std::move(args);
            for (pid_t child : morvellan_test::children_of(below[i])) below.push_back(child);
        }
        if (proxy.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(proxy.empty()) << "no proxy below the app-server";
    EXPECT_EQ(fs::canonical(proxy[0]).string(), helper);
    shell.ok("cancel_turn", {{"threadId", id}});
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id));

    const fs::path kept = project_ / "kept.txt";
    morvellan_test::write_file(kept, "kept\n");
    send(id, "RUN: rm " + kept.string());
    ASSERT_TRUE(turn_completed(id, 2)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    EXPECT_TRUE(fs::exists(kept)) << "the denied command ran: " << dump(emitted(id));
    quit_and_expect_nothing_left();
}

// A thread the CLI's app-server held and named before the shell starts, imported through a server
// on the shell's folders: the chat carries Codex's name for it, and a message resumes it.
TEST_F(HeadlessRealCodex, AnImportedNamedSessionKeepsItsTitleAndIsResumed) {
    std::string thread;
    {
        morvellan_server::system::process::Command command;
        command.program = (bin_ / "codex").string();
        command.cwd = project_;
        command.set_env("CODEX_HOME", codex_home_.string());
        command.set_env(std::string(kKeyVar), "sk-stand-in");
        command.set_env("TMPDIR", (dir_ / "tmp").string());
        command.remove_env("OPENAI_API_KEY").remove_env("CODEX_API_KEY");
        morvellan_test::CodexAppServer server(std::move(command));
        ASSERT_TRUE(server.initialize());
        thread = server.start_thread(project_.string());
        ASSERT_FALSE(thread.empty());
        ASSERT_TRUE(server.turn(thread, "Remember the word tangerine."));
        ASSERT_TRUE(server.request("thread/name/set", {{"threadId", thread}, {"name", "Fruit memory"}}).is_object());
    }
    {
        morvellan_test::ScopedEnv home("CODEX_HOME", codex_home_.string());
        MV_ASSERT_OK_AND_ASSIGN(const std::uint32_t added,
                                morvellan_test::import_on_default_folders({ms::types::ImportSource::Codex}));
        ASSERT_EQ(added, 1U);
    }

    HeadlessClient& shell = start();
    const Json chat = morvellan_test::only_chat(shell);
    ASSERT_TRUE(chat.is_object());
    const std::string id = chat["id"];
    EXPECT_EQ(chat["title"], "Fruit memory") << chat.dump();
    EXPECT_EQ(chat["sessionId"], thread) << chat.dump();
    EXPECT_EQ(chat["agent"], "codex") << chat.dump();
    EXPECT_FALSE(chat.value("contextPending", false)) << chat.dump();

    send(id, "Which word?");
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << "\n" << shell.stderr_text();
    bool resumed = false;
    for (const auto& seen : model_.seen()) {
        if (seen.user_text == "Which word?") resumed = resumed || seen.body.find("tangerine") != std::string::npos;
    }
    EXPECT_TRUE(resumed) << "the request carries no earlier turn";
    EXPECT_EQ(shell.ok("get_thread", {{"id", id}}).value("sessionId", ""), thread);
    ASSERT_TRUE(app_servers_gone());
    quit_and_expect_nothing_left();
}

// A measurement, not a check (run it with --gtest_also_run_disabled_tests): ten follow-up messages
// in one chat, each from its send to the service's request. A follow-up waits for the last turn's
// app-server to be gone, so it shows how long that one takes to close.
TEST_F(HeadlessRealCodex, DISABLED_FollowUpSendToRequest) {
    HeadlessClient& shell = start();
    const std::string id =
        morvellan_test::add_project_chat(shell, project_, {{"agent", "codex"}, {"accessMode", "full-access"}}).id;
    ASSERT_FALSE(id.empty());
    send(id, "first");
    ASSERT_TRUE(turn_completed(id, 1)) << dump(emitted(id)) << shell.stderr_text();
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
        const std::string text = "again " + std::to_string(i);
        const auto sent = std::chrono::steady_clock::now();
        send(id, text);
        ASSERT_TRUE(service_asked_for(text)) << dump(emitted(id));
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        ASSERT_TRUE(turn_completed(id, static_cast<std::size_t>(i) + 2)) << dump(emitted(id));
    }
    std::sort(times.begin(), times.end());
    std::printf("follow-up send to request: median %.3f s, min %.3f s, max %.3f s\n", (times[4] + times[5]) / 2,
                times.front(), times.back());
    quit_and_expect_nothing_left();
}

}  // namespace
}  // namespace morvellan::shell::headless
