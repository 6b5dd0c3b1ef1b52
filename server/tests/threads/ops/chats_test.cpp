#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/turn/runner/stop.h"
#include "persistence/store/store_fixture.h"
#include "provider/turn/dispatch.h"
#include "server.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"
#include "types/approval.h"
#include "types/background_task.h"
#include "types/goal.h"
#include "types/new_thread.h"
#include "types/thread.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;
using morvellan_test::chat;
using morvellan_test::chat_message;
using morvellan_test::TestAgent;

using Ops = morvellan_test::OpsTest;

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

}  // namespace
}  // namespace morvellan_server::threads::ops
