#include "threads/ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "folders.h"
#include "logging/level.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/turn/agent_fixture.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/stop.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/kinds.h"
#include "server.h"
#include "settings/settings.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "types/approval.h"
#include "types/background_task.h"
#include "types/goal.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;
namespace runner = orchestration::turn::runner;
using morvellan_test::chat;
using morvellan_test::chat_message;
using morvellan_test::TestAgent;

std::string git_in(const fs::path& folder, const std::string& args) {
    const std::string command = "git -C '" + folder.string() + "' " + args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && ::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return out;
}

// A real server on the test's own HOME; its threads run at once and nothing probes the host.
class Ops : public morvellan_test::AgentTest {
protected:
    void SetUp() override {
        const fs::path home = fs::path(std::getenv("HOME"));
        ServerStartUp start = ServerStartUp::standard();
        start.spawn = [](const char*, std::function<void()>) {};
        start.probe_scopes = [] {};
        start.spawn_system_json_writer = [](const fs::path&) {};
        auto created = Server::create(
            Folders::create(home / ".config", home / ".local/share", home / ".cache"), home / "app-local",
            [](orchestration::output::AgentEventPayload) {}, start);
        MV_ASSERT_OK(created);
        server_ = *created;
        logging::thread_log::set_level(logging::LogLevel::Info);
    }
    void TearDown() override {
        for (auto& agent : agents_) {
            runner::stop_turn(server_->turns, agent.first);
            EXPECT_TRUE(agent.second->wait_exited());
        }
        agents_.clear();
        AgentTest::TearDown();
    }

    Server& server() { return *server_; }
    persistence::store::Store& store() { return *server_->store; }

    TestAgent& start_agent(const std::string& chat_id, bool idle, types::AgentKind kind = types::AgentKind::Claude,
                           const std::string& script = "while read line; do echo \"$line\"; done") {
        // The stand-in reader leaves the registry as the end of a turn does: only its own record.
        auto end = [registry = &server_->turns, chat_id](const runner::SharedFlag& exited) {
            std::shared_ptr<runner::AgentSession> own;  // let go after the lock
            const runner::MapLock map = registry->lock_map();
            const runner::AgentSession* found = registry->find(map, chat_id);
            if (found != nullptr && found->exited == exited) own = registry->remove(map, chat_id);
        };
        agents_.emplace_back(chat_id, std::make_unique<TestAgent>(script, TestAgent::OnLine{}, end));
        auto session = agents_.back().second->session(server_->turns, chat_id, kind);
        session->turn_finished.store(idle);
        server_->turns.add(std::move(session));
        return *agents_.back().second;
    }
    // The chat's log lines so far, from its file once the header has been written.
    std::vector<std::string> chat_log(const std::string& chat_id) {
        auto file = logging::thread_log::write_header(chat_id, "header");
        EXPECT_TRUE(file) << file.error();
        if (!file) return {};
        logging::thread_log::process_log().flush();
        std::vector<std::string> lines;
        std::ifstream in(*file);
        // After the time; the id is shown by its first 8 characters.
        const std::string tag = " [info] [thread " + chat_id.substr(0, 8) + "] chat: ";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(tag);
            if (at != std::string::npos) lines.push_back(line.substr(at + tag.size()));
        }
        return lines;
    }
    bool registered(const std::string& chat_id) { return server_->turns.session(chat_id) != nullptr; }

    types::Project project(const std::string& name) {
        const fs::path dir = morvellan_test::test_dir() / name;
        fs::create_directories(dir);
        auto added = add_project(server(), dir.string());
        EXPECT_TRUE(added) << added.error();
        return *added;
    }

    std::shared_ptr<Server> server_;
    std::vector<std::pair<std::string, std::unique_ptr<TestAgent>>> agents_;
};

TEST_F(Ops, TheSidebarListShowsNewestFirstAndOnlyTheMessagesItNeeds) {
    types::Thread a = chat("a", 1000, 5);
    types::Thread b = chat("b", 2000, 0);
    types::Message queued = chat_message("q", "later");
    queued.queued = true;
    types::Message asking = chat_message("p", "may I");
    asking.approvals.push_back(types::Approval{"ap", "run", "ls"});
    types::Message done_task = chat_message("d", "done task");
    done_task.background.push_back(types::BackgroundTask{"t", {}, {}, "shell", "x", types::BackgroundTaskStatus::Done});
    types::Message running_task = chat_message("r", "running task");
    running_task.background.push_back(
        types::BackgroundTask{"t2", {}, {}, "shell", "y", types::BackgroundTaskStatus::Running});
    types::Message waiting_task = chat_message("w", "waiting task");
    waiting_task.background.push_back(
        types::BackgroundTask{"t3", {}, {}, "shell", "z", types::BackgroundTaskStatus::Waiting});
    types::Message streaming = chat_message("s", "half", types::MessageStatus::Streaming);
    types::Message answered = chat_message("an", "answered");
    answered.approvals.push_back(types::Approval{"ap2", "run", "ls"});
    answered.approvals.back().status = types::ApprovalStatus::Allowed;
    a.messages.insert(a.messages.begin() + 1, queued);
    a.messages.insert(a.messages.begin() + 3, asking);
    a.messages.insert(a.messages.begin() + 4, done_task);
    a.messages.insert(a.messages.begin() + 5, running_task);
    a.messages.insert(a.messages.begin() + 6, waiting_task);
    a.messages.insert(a.messages.begin() + 7, streaming);
    a.messages.insert(a.messages.begin() + 8, answered);
    MV_ASSERT_OK(store().insert_threads({a, b}));

    auto listed = list_threads(server());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "b");
    std::vector<std::string> kept;
    for (const auto& m : listed[1].messages) kept.push_back(m.id);
    EXPECT_EQ(kept, (std::vector<std::string>{"q", "p", "r", "w", "s", "a-m4"}));

    MV_ASSERT_OK(reorder_threads(server(), {"b", "a"}, std::nullopt));
    MV_ASSERT_OK_AND_ASSIGN(auto c, create_thread(server(), {}));
    listed = list_threads(server());
    EXPECT_EQ(listed[0].id, c.id);
    EXPECT_EQ(listed[1].id, "b");
    EXPECT_EQ(listed[2].id, "a");
    EXPECT_EQ(reorder_threads(server(), {"a"}, "nope").error(), "unknown folder nope");
}

// Many chats, equal positions among them, in a scrambled store order: the list is the stable sort
// by position of the store's order, whatever cycles the reordering takes.
TEST_F(Ops, TheSidebarListIsTheStableOrderOfPositions) {
    std::vector<types::Thread> chats;
    for (int i = 0; i < 60; ++i) {
        types::Thread t = chat("c" + std::to_string(i), 1000, i % 4 == 0 ? 2 : 0);
        t.position = (i * 37) % 11 - 5;  // eleven positions, most shared by several chats
        chats.push_back(t);
    }
    MV_ASSERT_OK(store().insert_threads(chats));
    std::stable_sort(chats.begin(), chats.end(),
                     [](const types::Thread& x, const types::Thread& y) { return x.position < y.position; });
    const std::vector<types::Thread> listed = list_threads(server());
    ASSERT_EQ(listed.size(), chats.size());
    for (std::size_t i = 0; i < chats.size(); ++i) {
        EXPECT_EQ(listed[i].id, chats[i].id) << i;
        EXPECT_EQ(listed[i].position, chats[i].position) << i;
        EXPECT_EQ(listed[i].messages.size(), chats[i].messages.empty() ? 0u : 1u) << i;
    }
}

TEST_F(Ops, CreateTitlesRefusesAnUnknownProjectAndAnIdInUse) {
    MV_ASSERT_OK_AND_ASSIGN(auto plain, create_thread(server(), {}));
    EXPECT_EQ(plain.title, "New chat");
    EXPECT_EQ(plain.position, -static_cast<std::int64_t>(plain.createdAt));
    EXPECT_EQ(plain.id.size(), 36u);
    EXPECT_EQ(chat_log(plain.id),
              (std::vector<std::string>{
                  "created: Claude, model default, Supervised access, effort default, plan mode false, a chat"}));
    const types::Project p = project("proj");
    types::NewThread in_project;
    in_project.projectId = p.id;
    in_project.id = "fixed";
    MV_ASSERT_OK_AND_ASSIGN(auto task, create_thread(server(), in_project));
    EXPECT_EQ(task.title, "New task");
    EXPECT_EQ(task.id, "fixed");
    EXPECT_EQ(chat_log("fixed"),
              (std::vector<std::string>{
                  "created: Claude, model default, Supervised access, effort default, plan mode false, in a project"}));
    EXPECT_EQ(create_thread(server(), in_project).error(), "A chat with this id already exists");
    types::NewThread unknown;
    unknown.projectId = "gone";
    unknown.id = "never";
    EXPECT_EQ(create_thread(server(), unknown).error(), "unknown project gone");
    EXPECT_FALSE(store().find_thread("never"));
    EXPECT_EQ(store().snapshot_threads().size(), 2u);
}

TEST_F(Ops, RenameTrimsAndCutsAtCharacters) {
    MV_ASSERT_OK(store().insert_threads({chat("c")}));
    struct Case {
        std::string title;
        std::string expected;
    };
    const std::string long_title(200, 'x');
    const Case cases[] = {
        {"  name \u3000", "name"},
        {long_title, std::string(120, 'x')},
        {"\xc3\xa9" + std::string(129, 'a'), "\xc3\xa9" + std::string(119, 'a')},
        {" \t\n", "err Name can't be empty"},
    };
    for (const Case& c : cases) {
        const Status renamed = rename_thread(server(), "c", c.title);
        const std::string got = renamed ? store().find_thread("c")->title : "err " + renamed.error();
        EXPECT_EQ(got, c.expected) << c.title;
    }
    EXPECT_EQ(chat_log("c"), (std::vector<std::string>{"renamed", "renamed", "renamed"}));
    EXPECT_EQ(rename_thread(server(), "missing", "x").error(), "Chat not found");
    EXPECT_EQ(rename_thread(server(), "missing", "  ").error(), "Name can't be empty");
}

TEST_F(Ops, ForkCopiesUpToTheMessageWithNewIdsAndNoSession) {
    types::Thread source = chat("s", 1000, 5);
    source.sessionId = "sess";
    source.title = "Work";
    types::Message queued = source.messages[1];
    queued.queued = true;
    source.messages.edit(1) = queued;
    MV_ASSERT_OK(store().insert_threads({source}));
    MV_ASSERT_OK_AND_ASSIGN(auto fork, fork_thread(server(), "s", "s-m2"));
    ASSERT_EQ(fork.messages.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(fork.messages[i].id, source.messages[i].id);
        EXPECT_EQ(fork.messages[i].text, source.messages[i].text);
        EXPECT_FALSE(fork.messages[i].queued);
    }
    EXPECT_EQ(fork.title, "Work (fork)");
    EXPECT_EQ(chat_log(fork.id), std::vector<std::string>{"forked from s at message s-m2"});
    EXPECT_FALSE(fork.sessionId);
    EXPECT_TRUE(fork.contextPending);
    EXPECT_EQ(store().find_thread(fork.id)->messages.size(), 3u);
    EXPECT_EQ(*store().find_thread("s"), source);
    EXPECT_EQ(fork_thread(server(), "s", "nope").error(), "Message not found");
    EXPECT_EQ(fork_thread(server(), "nope", "s-m2").error(), "Chat not found");
}

TEST_F(Ops, SettingChangesRetireTheAgentOnlyOnARealChange) {
    types::Thread talked = chat("talked", 1000, 2);
    talked.compactWindow = 5000;
    talked.effort = "high";
    MV_ASSERT_OK(store().insert_threads({talked, chat("empty", 1000, 0)}));
    EXPECT_EQ(set_thread_model(server(), "talked", types::AgentKind::Codex, std::nullopt).error(),
              "The agent can't change after the conversation has started");

    struct Case {
        const char* name;
        std::function<Status()> change;
        bool retires;
    };
    const Case cases[] = {
        {"same agent and model",
         [&] { return set_thread_model(server(), "talked", types::AgentKind::Claude, std::nullopt); }, false},
        {"same effort", [&] { return set_thread_effort(server(), "talked", "high"); }, false},
        {"same window", [&] { return set_thread_compact_window(server(), "talked", 5000); }, false},
        {"same plan mode", [&] { return set_thread_plan_mode(server(), "talked", false); }, false},
        {"same access", [&] { return set_thread_access_mode(server(), "talked", types::AccessMode::FullAccess); },
         false},
        {"another model", [&] { return set_thread_model(server(), "talked", types::AgentKind::Claude, "opus"); }, true},
        {"effort removed", [&] { return set_thread_effort(server(), "talked", std::nullopt); }, true},
        {"window removed", [&] { return set_thread_compact_window(server(), "talked", std::nullopt); }, true},
        {"plan mode", [&] { return set_thread_plan_mode(server(), "talked", true); }, true},
        {"access", [&] { return set_thread_access_mode(server(), "talked", types::AccessMode::Auto); }, true},
        {"another agent on an empty chat",
         [&] { return set_thread_model(server(), "empty", types::AgentKind::Codex, std::nullopt); }, true},
    };
    for (const Case& c : cases) {
        const std::string id = std::string(c.name).find("empty") != std::string::npos ? "empty" : "talked";
        TestAgent& agent = start_agent(id, true);
        MV_EXPECT_OK(c.change());
        EXPECT_EQ(registered(id), !c.retires) << c.name;
        if (c.retires) {
            EXPECT_TRUE(agent.wait_exited()) << c.name;
        }
        runner::stop_turn(server_->turns, id);
        EXPECT_TRUE(agent.wait_exited());
    }
    const auto after = store().find_thread("talked");
    EXPECT_EQ(after->model, "opus");
    EXPECT_FALSE(after->effort);
    EXPECT_FALSE(after->compactWindow);
    EXPECT_EQ(store().find_thread("empty")->agent, types::AgentKind::Codex);
    EXPECT_EQ(chat_log("talked"), (std::vector<std::string>{"agent Claude, model opus", "effort default",
                                                            "compact window None", "plan mode true", "Auto access"}));
    EXPECT_EQ(chat_log("empty"), std::vector<std::string>{"agent Codex, model default"});
    EXPECT_EQ(set_thread_effort(server(), "nope", "x").error(), "Chat not found");
}

TEST_F(Ops, TheNewCompactWindowReachesARunningApiTurn) {
    // The line is the api kind's own.
    provider::turn::KindEntry bridge;
    bridge.compact_window = provider::turn::kind_entry(types::AgentKind::Api).compact_window;
    provider::turn::install(types::AgentKind::Api, bridge);
    types::Thread api = chat("api", 1000, 1);
    api.agent = types::AgentKind::Api;
    MV_ASSERT_OK(store().insert_threads({api}));
    TestAgent& agent = start_agent("api", false, types::AgentKind::Api);
    MV_ASSERT_OK(set_thread_compact_window(server(), "api", 64000));
    EXPECT_TRUE(agent.wait_line("{\"type\":\"compactWindow\",\"window\":64000}"));
    // Removed: the api kind's default from the token settings.
    MV_ASSERT_OK(set_thread_compact_window(server(), "api", std::nullopt));
    EXPECT_TRUE(agent.wait_line("{\"type\":\"compactWindow\",\"window\":128000}"));
    EXPECT_TRUE(registered("api"));  // a running turn is only marked
    EXPECT_EQ(chat_log("api"), (std::vector<std::string>{"compact window Some(64000)", "compact window None"}));
    provider::turn::install(types::AgentKind::Api, {});
}

TEST_F(Ops, PinFavoriteArchiveAndTheLastChat) {
    const types::Project p = project("proj");
    types::Thread task = chat("task", 1000, 1);
    task.projectId = p.id;
    MV_ASSERT_OK(store().insert_threads({chat("c", 1000, 1, std::nullopt), task}));
    EXPECT_EQ(set_thread_pinned(server(), "c", true).error(), "Only tasks in a project can be pinned");
    EXPECT_EQ(set_thread_pinned(server(), "nope", true).error(), "Chat not found");
    MV_EXPECT_OK(set_thread_pinned(server(), "nope", false));
    MV_ASSERT_OK(set_thread_pinned(server(), "task", true));
    EXPECT_TRUE(store().find_thread("task")->pinned);
    MV_ASSERT_OK(set_thread_favorite(server(), "c", true));
    EXPECT_TRUE(store().find_thread("c")->favorite);

    TestAgent& agent = start_agent("c", false);
    MV_ASSERT_OK(set_thread_archived(server(), "c", true));
    EXPECT_TRUE(agent.wait_exited());
    EXPECT_TRUE(store().find_thread("c")->archivedAt);
    TestAgent& idle = start_agent("c", true);
    MV_ASSERT_OK(set_thread_archived(server(), "c", false));
    EXPECT_FALSE(store().find_thread("c")->archivedAt);
    EXPECT_TRUE(idle.alive());
    EXPECT_TRUE(registered("c"));
    EXPECT_EQ(chat_log("c"), (std::vector<std::string>{"archived", "unarchived"}));

    EXPECT_FALSE(get_last_thread(server()));
    MV_ASSERT_OK(set_last_thread(server(), "task"));
    EXPECT_EQ(get_last_thread(server()), "task");
}

TEST_F(Ops, DeleteStopsTheAgentAndRemovesOneLevelOfSubagents) {
    types::Thread sub1 = chat("sub1", 1000, 1);
    sub1.parent = types::ThreadParent{"main", "t1"};
    types::Thread sub2 = chat("sub2", 1000, 1);
    sub2.parent = types::ThreadParent{"main", "t2"};
    types::Thread subsub = chat("subsub", 1000, 1);
    subsub.parent = types::ThreadParent{"sub1", "t3"};
    MV_ASSERT_OK(store().insert_threads(
        {chat("main", 1000, 2, std::nullopt), sub1, sub2, subsub, chat("other", 1000, 0, std::nullopt)}));
    fs::create_directories(server().chats_dir / "main" / "deep");
    fs::create_directories(server().chats_dir / "other");
    TestAgent& agent = start_agent("main", true);
    delete_thread(server(), "main");
    EXPECT_TRUE(agent.wait_exited());
    EXPECT_TRUE(morvellan_test::eventually([&] { return !registered("main"); }));
    std::vector<std::string> left;
    for (const auto& t : store().snapshot_threads()) left.push_back(t.id);
    EXPECT_EQ(left, (std::vector<std::string>{"subsub", "other"}));
    EXPECT_FALSE(fs::exists(server().chats_dir / "main"));
    EXPECT_TRUE(fs::exists(server().chats_dir / "other"));
    delete_thread(server(), "nope");
}

TEST_F(Ops, DeleteRemovesNothingOutsideTheScratchFolder) {
    const fs::path outside = server().chats_dir.parent_path() / "outside";
    const fs::path target = morvellan_test::test_dir() / "target";
    fs::create_directories(outside);
    fs::create_directories(target);
    { std::ofstream(outside / "keep") << "x"; }
    { std::ofstream(target / "keep") << "x"; }
    fs::create_directories(server().chats_dir);
    fs::create_directory_symlink(target, server().chats_dir / "linked");
    MV_ASSERT_OK(
        store().insert_threads({chat("../outside", 1000, 0, std::nullopt), chat("linked", 1000, 0, std::nullopt)}));
    delete_thread(server(), "../outside");
    delete_thread(server(), "linked");
    EXPECT_TRUE(store().snapshot_threads().empty());
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(target / "keep"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(server().chats_dir / "linked")));  // the link itself goes
}

TEST_F(Ops, ClearStopsTheAgentAndKeepsTheChat) {
    types::Thread c = chat("c", 1000, 3);
    c.sessionId = "s";
    c.title = "Kept";
    MV_ASSERT_OK(store().insert_threads({c}));
    TestAgent& agent = start_agent("c", true);
    MV_ASSERT_OK(clear_thread(server(), "c"));
    EXPECT_TRUE(agent.wait_exited());
    const auto cleared = store().find_thread("c");
    EXPECT_TRUE(cleared->messages.empty());
    EXPECT_FALSE(cleared->sessionId);
    EXPECT_EQ(cleared->title, "Kept");
    EXPECT_EQ(chat_log("c"), std::vector<std::string>{"cleared: its messages and agent session were deleted"});
    MV_EXPECT_OK(clear_thread(server(), "nope"));
}

TEST_F(Ops, ClearingACodexChatWithAnActiveGoalPausesTheGoalFirst) {
    provider::turn::KindEntry codex;
    codex.pause_goal = [](const provider::turn::LiveTurn& live) { return "pause " + live.session_id.value_or(""); };
    provider::turn::install(types::AgentKind::Codex, codex);
    struct Case {
        std::optional<types::GoalStatus> goal;
        std::vector<std::string> lines;  // what the agent read before it was ended
    };
    const Case cases[] = {
        {types::GoalStatus::Active, {"pause s"}},
        {types::GoalStatus::Paused, {}},
        {std::nullopt, {}},
    };
    for (const Case& c : cases) {
        types::Thread chat = morvellan_test::chat("x", 1000, 2);
        chat.agent = types::AgentKind::Codex;
        chat.sessionId = "s";
        if (c.goal) chat.goal = types::Goal{"ship it", *c.goal};
        MV_ASSERT_OK(store().insert_threads({chat}));
        TestAgent& agent = start_agent("x", true, types::AgentKind::Codex);
        MV_ASSERT_OK(clear_thread(server(), "x"));
        EXPECT_TRUE(agent.wait_exited());
        EXPECT_EQ(agent.lines(), c.lines);
        EXPECT_FALSE(store().find_thread("x")->goal);
        delete_thread(server(), "x");
    }
    provider::turn::install(types::AgentKind::Codex, {});
}

TEST_F(Ops, OnlyAPlainSessionIdRemovesFiles) {
    const fs::path sessions = morvellan_test::test_dir() / "data" / "api-sessions";
    fs::create_directories(sessions / "abc" / "inner");
    fs::create_directories(sessions / ".h");
    { std::ofstream(sessions / "abc.json") << "{}"; }
    { std::ofstream(sessions / ".h.json") << "{}"; }
    { std::ofstream(sessions / "a\\b.json") << "{}"; }
    { std::ofstream(sessions / ".json") << "{}"; }
    { std::ofstream(morvellan_test::test_dir() / "data" / "x.json") << "sentinel"; }
    { std::ofstream(sessions / "sentinel") << "stay"; }
    std::vector<types::Thread> chats;
    for (const std::string& session :
         std::vector<std::string>{"abc", "../x", "a\\b", ".h", "", std::string("a\0b", 3)}) {
        types::Thread t = chat("c" + std::to_string(chats.size()));
        t.agent = types::AgentKind::Api;
        t.sessionId = session;
        chats.push_back(t);
    }
    types::Thread claude = chat("claude");
    claude.sessionId = "abc";
    MV_ASSERT_OK(store().insert_threads(chats));
    MV_ASSERT_OK(store().insert_threads({claude}));
    remove_api_session_files(store(), sessions, "claude");
    EXPECT_TRUE(fs::exists(sessions / "abc.json"));
    for (const auto& t : chats) remove_api_session_files(store(), sessions, t.id);
    EXPECT_FALSE(fs::exists(sessions / "abc.json"));
    EXPECT_FALSE(fs::exists(sessions / "abc"));
    for (const char* stays : {".h.json", ".h", "a\\b.json", ".json", "sentinel", "../x.json"}) {
        EXPECT_TRUE(fs::exists(sessions / stays)) << stays;
    }
}

TEST_F(Ops, ProjectsOnRealFoldersAndRealGit) {
    const fs::path dir = morvellan_test::test_dir() / "work";
    fs::create_directories(dir);
    fs::create_directory_symlink(dir, morvellan_test::test_dir() / "link");
    { std::ofstream(morvellan_test::test_dir() / "file") << "x"; }
    MV_ASSERT_OK_AND_ASSIGN(auto first, add_project(server(), dir.string()));
    MV_ASSERT_OK_AND_ASSIGN(auto again, add_project(server(), dir.string() + "/"));
    MV_ASSERT_OK_AND_ASSIGN(auto linked, add_project(server(), (morvellan_test::test_dir() / "link").string()));
    EXPECT_EQ(again, first);
    EXPECT_EQ(linked, first);
    EXPECT_EQ(first.name, "work");
    EXPECT_EQ(first.path, fs::canonical(dir).string());
    EXPECT_EQ(store().read_settings().projects.size(), 1u);
    const std::string file = (morvellan_test::test_dir() / "file").string();
    EXPECT_EQ(add_project(server(), file).error(), file + " is not a folder");
    const std::string missing = (morvellan_test::test_dir() / "missing").string();
    EXPECT_EQ(add_project(server(), missing).error(), "Cannot open " + missing + ": No such file or directory");

    const fs::path parent = fs::canonical(morvellan_test::test_dir());
    fs::create_directories(parent / "empty");
    fs::create_directories(parent / "full");
    { std::ofstream(parent / "full" / "a") << "x"; }
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"", "err Project name must be a single folder name"},
        {".", "err Project name must be a single folder name"},
        {"..", "err Project name must be a single folder name"},
        {"a/b", "err Project name must be a single folder name"},
        {"a\\b", "err Project name must be a single folder name"},
        {"  fresh  ", "ok fresh"},
        {"empty", "ok empty"},
        {"full", "err " + (parent / "full").string() + " already exists and is not empty"},
        {"file", "err " + (parent / "file").string() + " already exists and is not empty"},
    };
    for (const Case& c : cases) {
        auto made = create_project(server(), parent.string(), c.name);
        const std::string got = made ? "ok " + made->name : "err " + made.error();
        EXPECT_EQ(got, c.expected) << c.name;
        if (made) {
            EXPECT_EQ(git_in(made->path, "symbolic-ref HEAD"), "refs/heads/main\n");
            EXPECT_EQ(store().read_settings().activeProjectId, made->id);
        }
    }
    EXPECT_EQ(create_project(server(), file, "x").error(), fs::canonical(file).string() + " is not a folder");
}

TEST_F(Ops, RelocateIsRefusedDuringATurnAndEndsAnIdleAgent) {
    const types::Project p = project("one");
    const types::Project other = project("two");
    fs::create_directories(morvellan_test::test_dir() / "moved");
    types::Thread t = chat("t");
    t.projectId = p.id;
    t.sessionId = "s";
    MV_ASSERT_OK(store().insert_threads({t}));
    {
        std::lock_guard guard(server().project_watch.lock);
        server().project_watch.value = ProjectWatch{p.id, std::make_shared<int>(1)};
    }
    const std::string moved = (morvellan_test::test_dir() / "moved").string();
    TestAgent& busy = start_agent("t", false);
    EXPECT_EQ(relocate_project(server(), p.id, moved).error(),
              "Stop this project's running tasks before changing its folder");
    runner::stop_turn(server().turns, "t");
    EXPECT_TRUE(busy.wait_exited());
    EXPECT_TRUE(morvellan_test::eventually([&] { return !registered("t"); }));
    EXPECT_EQ(relocate_project(server(), p.id, other.path).error(), other.path + " is already the folder of two");
    TestAgent& idle = start_agent("t", true);
    // The same folder, also through a trailing slash: nothing else happens.
    MV_ASSERT_OK(relocate_project(server(), p.id, p.path + "/"));
    EXPECT_TRUE(registered("t"));
    EXPECT_EQ(store().find_thread("t")->sessionId, "s");
    EXPECT_TRUE(server().project_watch.value);
    MV_ASSERT_OK(relocate_project(server(), p.id, moved));
    EXPECT_TRUE(idle.wait_exited());
    EXPECT_FALSE(store().find_thread("t")->sessionId);
    EXPECT_FALSE(server().project_watch.value);
    EXPECT_EQ(settings::find_project(store().read_settings(), p.id)->path, fs::canonical(moved).string());
    EXPECT_EQ(settings::find_project(store().read_settings(), p.id)->name, "one");
    EXPECT_EQ(relocate_project(server(), "nope", (morvellan_test::test_dir() / "x").string()).error(),
              "Cannot open " + (morvellan_test::test_dir() / "x").string() + ": No such file or directory");
}

TEST_F(Ops, RemovingProjectsMovesTheActiveOne) {
    const types::Project a = project("a");
    const types::Project b = project("b");
    const types::Project c = project("c");
    MV_ASSERT_OK(remove_project(server(), c.id));
    EXPECT_EQ(store().read_settings().activeProjectId, a.id);
    MV_ASSERT_OK(remove_project(server(), "unknown"));
    MV_ASSERT_OK(remove_project(server(), a.id));
    MV_ASSERT_OK(remove_project(server(), b.id));
    EXPECT_FALSE(store().read_settings().activeProjectId);
    EXPECT_EQ(rename_project(server(), "gone", "x").error(), "unknown project gone");
    EXPECT_EQ(list_files(server(), "gone").error(), "unknown project gone");
}

TEST_F(Ops, FoldersAndCollapsedSections) {
    const types::Project p = project("p");
    EXPECT_EQ(create_folder(server(), "nope", "x").error(), "unknown project nope");
    EXPECT_EQ(create_folder(server(), p.id, " ").error(), "Name can't be empty");
    MV_ASSERT_OK_AND_ASSIGN(auto folder, create_folder(server(), p.id, "  Group "));
    EXPECT_EQ(folder.name, "Group");
    EXPECT_EQ(rename_folder(server(), "unknown", "").error(), "Name can't be empty");
    EXPECT_EQ(rename_folder(server(), "unknown", "x").error(), "unknown folder unknown");
    std::vector<types::Thread> chats;
    for (int i = 0; i < 3; ++i) {
        types::Thread t = chat("c" + std::to_string(i), 1000 + static_cast<std::uint64_t>(i));
        t.projectId = p.id;
        chats.push_back(t);
    }
    MV_ASSERT_OK(store().insert_threads(chats));
    MV_ASSERT_OK(reorder_threads(server(), {"c0", "c1", "c2"}, folder.id));
    MV_ASSERT_OK(remove_folder(server(), folder.id));
    std::vector<std::string> order;
    for (const auto& t : list_threads(server())) {
        order.push_back(t.id);
        EXPECT_FALSE(t.folderId);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"c2", "c1", "c0"}));
    EXPECT_EQ(remove_folder(server(), folder.id).error(), "unknown folder " + folder.id);

    EXPECT_EQ(get_collapsed(server()), std::vector<std::string>{});
    MV_ASSERT_OK(store().set_app_state("collapsed_sections", "not json"));
    EXPECT_EQ(get_collapsed(server()), std::vector<std::string>{});
    MV_ASSERT_OK(store().set_app_state("collapsed_sections", "[1]"));
    EXPECT_EQ(get_collapsed(server()), std::vector<std::string>{});
    MV_ASSERT_OK(set_collapsed(server(), {"a", "b\"c"}));
    EXPECT_EQ(get_collapsed(server()), (std::vector<std::string>{"a", "b\"c"}));
}

}  // namespace
}  // namespace morvellan_server::threads::ops
