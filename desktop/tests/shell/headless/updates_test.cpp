// The updater end to end: the headless shell pointed at the HTTPS update server stand-in with a
// signed newer release, as a user of the page would meet it.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/no_proxies.h"
#include "support/test_dir.h"
#include "support/test_tls.h"
#include "system/helpers.h"
#include "updates/release_key.h"
#include "updates/state.h"
#include "updates/update_server.h"

#ifndef MORVELLAN_TEST_HEADLESS_UPDATES
#error "MORVELLAN_TEST_HEADLESS_UPDATES names the headless shell that takes its update server as arguments"
#endif

namespace morvellan::shell::headless {
namespace {

using morvellan::updates::ReleaseKey;
using morvellan::updates::UpdateServer;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;

constexpr const char* kName = "Morvellan-26.12.0-x86_64.AppImage";

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return morvellan::updates::state::hex_digest(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

class HeadlessUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        ca_ = morvellan_test::TestCa::make(morvellan_test::test_dir() / "ca");
        server_ = std::make_unique<UpdateServer>(ca_);
        const std::string bytes(3 << 20, 'm');
        server_->put(std::string("/d/") + kName, bytes);
        const Json release = {
            {"tag_name", "v26.12.0"},
            {"body", "Faster terminals."},
            {"assets",
             Json::array({Json{{"name", kName},
                               {"browser_download_url", server_->url(std::string("/d/") + kName)},
                               {"digest", "sha256:" + sha256_hex(bytes)},
                               {"signature", key_.sign(bytes, std::string("morvellan 26.12.0 ") + kName)}}})}};
        server_->put("/latest.json", release.dump());
    }
    std::vector<std::string> args(const std::string& can_install) const {
        return {"--endpoint", server_->url(),      "--public-key",  key_.public_key(),
                "--ca-file",  ca_.ca_pem.string(), "--can-install", can_install};
    }
    static std::vector<Json> statuses(HeadlessClient& shell) {
        std::vector<Json> found;
        for (const Json& line : shell.lines())
            if (line.is_object() && line.value("event", "") == "update-status") found.push_back(line["payload"]);
        return found;
    }

    morvellan_test::NoProxies no_proxies_;
    morvellan_test::TestCa ca_;
    ReleaseKey key_{morvellan_test::test_dir() / "key"};
    std::unique_ptr<UpdateServer> server_;
};

TEST_F(HeadlessUpdates, ARequestedCheckShowsEveryStepThroughReady) {
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, {}, args("yes"));
    EXPECT_EQ(shell.ok("update_status"), Json::parse(R"({"currentVersion":"26.11.10","canInstall":true,
                                                        "state":{"status":"idle"},"notes":null})"));
    EXPECT_TRUE(shell.ok("check_for_updates").is_null());
    ASSERT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("event", "") == "update-status" && line["payload"]["state"].value("status", "") == "ready";
    }));
    const std::vector<Json> seen = statuses(shell);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen.front()["state"], Json::parse(R"({"status":"checking"})"));
    EXPECT_EQ(seen[1]["state"],
              Json::parse(R"({"status":"downloading","version":"26.12.0","downloaded":0,"total":null})"));
    std::uint64_t last = 0;
    for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["state"]["status"], "downloading");
        EXPECT_EQ(seen[i]["state"]["total"], 3 << 20);
        EXPECT_GT(seen[i]["state"]["downloaded"].get<std::uint64_t>(), last);
        last = seen[i]["state"]["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, std::uint64_t{3} << 20);
    const Json ready = Json::parse(R"({"currentVersion":"26.11.10","canInstall":true,
                                       "state":{"status":"ready","version":"26.12.0"},"notes":"Faster terminals."})");
    EXPECT_EQ(seen.back(), ready);
    EXPECT_EQ(shell.ok("update_status"), ready);
    // The restart asks the shell to exit once it has answered.
    EXPECT_EQ(shell.ok("restart_to_update", {{"force", false}}), Json::parse(R"({"result":"restarting"})"));
    EXPECT_TRUE(shell.wait_exit());
}

TEST_F(HeadlessUpdates, ACopyThatCannotInstallStopsAtAvailable) {
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, {}, args("no"));
    EXPECT_TRUE(shell.ok("check_for_updates").is_null());
    ASSERT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("event", "") == "update-status" &&
               line["payload"]["state"].value("status", "") == "available";
    }));
    EXPECT_EQ(shell.ok("update_status")["state"], Json::parse(R"({"status":"available","version":"26.12.0"})"));
    EXPECT_EQ(shell.ok("restart_to_update", {{"force", true}}), Json::parse(R"({"result":"nothing"})"));
    for (const auto& request : server_->seen()) EXPECT_EQ(request.path, "/latest.json");
}

TEST_F(HeadlessUpdates, ARestartWaitsForRunningTurnsUnlessForced) {
    const auto out = [](const Json& members) { return "out " + members.dump(); };
    const std::vector<std::vector<std::string>> scripts = {
        {"echo-input", out({{"t", "text"}, {"text", "working"}}), "hang"},
        {"echo-input", out({{"t", "text"}, {"text", "working"}}), "hang"},
        // An agent left idle between turns is no running turn.
        {"echo-input", out({{"t", "text"}, {"text", "done"}}), out({{"t", "turnFinished"}}), "wait-eof"},
    };
    const auto file = morvellan_test::test_dir() / "scripts.json";
    morvellan_test::write_file(file, Json(scripts).dump());
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, {{"MORVELLAN_TEST_AGENT_SCRIPTS", file.string()}},
                         args("yes"));
    const auto started = [&](const std::string& chat, const std::string& type) {
        return shell
            .wait_line([&](const Json& line) {
                return line.value("event", "") == "agent-event" && line["payload"].value("threadId", "") == chat &&
                       line["payload"]["event"].value("type", "") == type;
            })
            .has_value();
    };
    for (const char* expected : {"textDelta", "textDelta", "turnCompleted"}) {
        const Json chat = shell.ok(
            "create_thread", {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
        const std::string id = chat.value("id", "");
        shell.ok("send_message", {{"threadId", id}, {"text", "go"}, {"attachments", Json::array()}, {"queue", false}});
        ASSERT_TRUE(started(id, expected)) << id;
    }
    // Not ready yet: nothing, whatever force says.
    EXPECT_EQ(shell.ok("restart_to_update", {{"force", true}}), Json::parse(R"({"result":"nothing"})"));
    EXPECT_TRUE(shell.ok("check_for_updates").is_null());
    ASSERT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("event", "") == "update-status" && line["payload"]["state"].value("status", "") == "ready";
    }));
    EXPECT_EQ(shell.ok("restart_to_update", {{"force", false}}), Json::parse(R"({"result":"busy","running":2})"));
    EXPECT_EQ(shell.ok("restart_to_update", {{"force", true}}), Json::parse(R"({"result":"restarting"})"));
    EXPECT_TRUE(shell.wait_exit());
}

}  // namespace
}  // namespace morvellan::shell::headless
