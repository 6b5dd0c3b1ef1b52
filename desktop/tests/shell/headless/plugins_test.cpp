#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/client.h"
#include "support/read_file.h"
#include "support/test_dir.h"
#include "system/helpers.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell built with the test agent layer"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;
using morvellan_test::read_file;
using morvellan_test::write_file;

// Waits for a file another process writes; its text, empty when it never came.
std::string wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(path, ec)) return read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// A plugin in the configuration folder whose stop hook writes the chat's id: listed, run at the
// end of a turn, and no longer run once the settings disable it.
TEST(HeadlessPlugins, AStopHookSeesTheChatUntilThePluginIsDisabled) {
    morvellan_test::StandInInit init;
    const fs::path plugins = fs::path(std::getenv("HOME")) / ".config/morvellan/plugins";
    const fs::path seen = morvellan_test::test_dir() / "seen";
    const fs::path witness = morvellan_test::test_dir() / "witness";
    write_file(plugins / "recorder/plugin.json", R"({"name":"Recorder","hooks":"hooks/hooks.json"})");
    write_file(plugins / "recorder/hooks/hooks.json",
               Json{{"hooks",
                     {{"Stop",
                       {{{"hooks",
                          {{{"type", "command"},
                            {"command", "printf %s \"$MORVELLAN_THREAD\" > '" + seen.string() + "'"}}}}}}}}}}
                   .dump());
    // Its session-end hook runs after every stop hook has ended; it moves its witness in whole, so
    // the test never reads it half written.
    write_file(plugins / "witness/plugin.json",
               Json{{"hooks",
                     {{"sessionEnd",
                       {{{"hooks",
                          {{{"command", "printf %s \"$MORVELLAN_EVENT\" > '" + witness.string() + ".part' && mv '" +
                                            witness.string() + ".part' '" + witness.string() + "'"}}}}}}}}}}
                   .dump());

    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT);
    const Json listed = shell.ok("list_plugins");
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "Recorder");
    EXPECT_EQ(listed[0]["path"], (plugins / "recorder").string());
    EXPECT_EQ(listed[0]["enabled"], true);
    EXPECT_EQ(listed[0]["hooks"][0]["event"], "stop");

    const Json chat = shell.ok("create_thread",
                               {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
    ASSERT_TRUE(chat.contains("id")) << chat.dump();
    const std::string id = chat["id"];
    const auto send = [&] {
        shell.ok("send_message", {{"threadId", id}, {"text", "hi"}, {"attachments", Json::array()}, {"queue", false}});
    };
    send();
    EXPECT_EQ(wait_for_file(witness), "sessionEnd");
    EXPECT_EQ(read_file(seen), id);

    fs::remove(seen);
    fs::remove(witness);
    EXPECT_EQ(shell.ok("save_settings", {{"settings", {{"disabledPlugins", {"recorder"}}}}}), nullptr);
    EXPECT_EQ(shell.ok("list_plugins")[0]["enabled"], false);
    send();
    EXPECT_EQ(wait_for_file(witness), "sessionEnd");
    EXPECT_FALSE(fs::exists(seen));

    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
}

}  // namespace
}  // namespace morvellan::shell::headless
