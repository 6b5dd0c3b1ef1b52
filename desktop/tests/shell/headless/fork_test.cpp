// fork_thread through the headless shell, killed while it forks a long chat: the store commits the
// new chat whole or not at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "commands/command_server.h"
#include "json/value.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "shell/headless/client.h"
#include "support/result_assert.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the headless shell"
#endif

namespace morvellan::shell::headless {
namespace {

using morvellan_test::HeadlessClient;
using morvellan_test::Json;

TEST(ChatCommandsHeadless, AForkKilledMidwayIsWholeOrAbsentAfterARestart) {
    {
        auto server = commands::quiet_server();
        MV_ASSERT_OK(server);
        MV_ASSERT_OK((*server)->store->insert_threads({morvellan_test::chat("long", 1000, 2000)}));
    }
    for (int round = 0; round < 3; ++round) {
        {
            HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
            ASSERT_EQ(shell.ok("get_thread", {{"id", "long"}})["messages"].size(), 2000u);
            shell.send(
                Json{{"id", "f"}, {"cmd", "fork_thread"}, {"args", {{"threadId", "long"}, {"messageId", "long-m1999"}}}}
                    .dump());
            shell.kill();
            ASSERT_TRUE(shell.wait_exit());
        }
        HeadlessClient again(MORVELLAN_HEADLESS_BINARY);
        const Json listed = again.ok("list_threads");
        ASSERT_TRUE(listed.is_array()) << listed.dump();
        ASSERT_GE(listed.size(), 1u);
        for (const Json& summary : listed) {
            const std::string id = summary.value("id", "");
            const Json chat = again.ok("get_thread", {{"id", id}});
            EXPECT_EQ(chat["messages"].size(), 2000u) << id;
            if (id != "long") {
                EXPECT_EQ(chat.value("title", ""), "Chat long (fork)");
            }
        }
        again.send("quit");
        ASSERT_TRUE(again.wait_exit());
    }
}

}  // namespace
}  // namespace morvellan::shell::headless
