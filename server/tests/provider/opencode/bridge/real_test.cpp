// The pinned OpenCode CLI (major version 1) as the bridge's server: it creates the session, then
// answers the permissions call with its web page, which the bridge must not take for a yes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "json/value.h"
#include "provider/opencode/bridge/bridge_run.h"
#include "support/peers.h"

namespace morvellan_server::provider::opencode::bridge {
namespace {

using morvellan_test::bridge_leftovers;
using morvellan_test::bridge_request;
using morvellan_test::BridgeRun;

TEST(OpenCodeBridgeReal, TheRealServerMakesASessionAndRefusesThePermissionsCall) {
    MV_REQUIRE_PEER(cli, "opencode");
    morvellan_test::StandInInit init;
    morvellan_test::write_file(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "opencode" / "opencode.json",
                               R"({"autoupdate":false})");
    std::filesystem::create_directories(morvellan_test::test_dir() / "tmp");
    BridgeRun run;
    run.start(std::optional<std::string>(json::write_text(bridge_request({{"bin", cli.string()}}))),
              {{"TMPDIR", (morvellan_test::test_dir() / "tmp").string()}});
    EXPECT_EQ(run.wait_exit(), 1) << run.stderr_text();
    const auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.stdout_text() << run.stderr_text();
    EXPECT_EQ(lines[0].value("type", ""), "bridge.session");
    const std::string session = lines[0].value("sessionID", "");
    EXPECT_TRUE(session.starts_with("ses_")) << session;
    EXPECT_EQ(
        lines[1],
        (json::Value{{"type", "bridge.error"},
                     {"message", "OpenCode refused /api/session/" + session + " (200): the answer is not JSON"}}));
    EXPECT_EQ(bridge_leftovers(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace morvellan_server::provider::opencode::bridge
