// The updater end to end: the headless shell pointed at the HTTPS update server stand-in with a
// signed newer release, as a user of the page would meet it.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/no_proxies.h"
#include "support/test_dir.h"
#include "support/test_tls.h"
#include "system/helpers.h"
#include "updates/release_key.h"
#include "updates/standin_appimage.h"
#include "updates/state.h"
#include "updates/update_server.h"

#ifndef MORVELLAN_TEST_HEADLESS_UPDATES
#error "MORVELLAN_TEST_HEADLESS_UPDATES names the headless shell that takes its update server as arguments"
#endif

namespace morvellan::shell::headless {
namespace {

using morvellan::updates::ReleaseKey;
using morvellan::updates::standin_appimage;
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
        morvellan_test::write_script(appimage_, old_bytes_.substr(std::string_view("#!/bin/sh\n").size()));
        put_release(standin_appimage(marker_, "new", 3 << 20));
    }
    // The signed release of `bytes` as the new AppImage.
    void put_release(const std::string& bytes, const std::string& notes = "Faster terminals.",
                     UpdateServer::Form form = UpdateServer::Form::Whole) {
        server_->put(std::string("/d/") + kName, bytes, form);
        const Json release = {
            {"tag_name", "v26.12.0"},
            {"body", notes},
            {"assets",
             Json::array({Json{{"name", kName},
                               {"browser_download_url", server_->url(std::string("/d/") + kName)},
                               {"digest", "sha256:" + sha256_hex(bytes)},
                               {"signature", key_.sign(bytes, std::string("morvellan 26.12.0 ") + kName)}}})}};
        server_->put("/latest.json", release.dump());
    }
    // APPIMAGE and APPDIR as the AppImage runtime sets them, and more.
    std::vector<morvellan_test::sp::EnvChange> env(std::vector<morvellan_test::sp::EnvChange> more = {}) const {
        more.push_back({"APPIMAGE", appimage_.string()});
        more.push_back({"APPDIR", (morvellan_test::test_dir() / "mount").string()});
        return more;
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

    const std::filesystem::path marker_ = morvellan_test::test_dir() / "started";
    const std::filesystem::path appimage_ = morvellan_test::test_dir() / "Applications" / "Morvellan.AppImage";
    const std::string old_bytes_ = standin_appimage(marker_, "old");
    morvellan_test::StandInInit init_;
    morvellan_test::NoProxies no_proxies_;
    morvellan_test::TestCa ca_;
    ReleaseKey key_{morvellan_test::test_dir() / "key"};
    std::unique_ptr<UpdateServer> server_;
};

std::vector<std::string> files_named_like(const std::filesystem::path& root, std::string_view part) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().filename().string().find(part) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

TEST_F(HeadlessUpdates, LongNotesAreCutInEveryEventAndWholeInTheStatus) {
    std::string notes;
    while (notes.size() < (std::size_t{9} << 20)) notes += "Faster terminals, caf\u00e9 by caf\u00e9.\n";
    put_release(standin_appimage(marker_, "new", 3 << 20), notes);
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, env(), args("yes"));
    EXPECT_TRUE(shell.ok("check_for_updates").is_null());
    ASSERT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("event", "") == "update-status" && line["payload"]["state"].value("status", "") == "ready";
    }));
    std::size_t bytes = 0;
    std::size_t events = 0;
    for (const Json& line : shell.lines()) {
        if (!line.is_object() || line.value("event", "") != "update-status") continue;
        ++events;
        bytes += line.dump().size() + 1;
        if (line["payload"]["notes"].is_string()) {
            EXPECT_LE(line["payload"]["notes"].get<std::string>().size(), std::size_t{16} << 10);
        }
    }
    EXPECT_GE(events, 50u);
    EXPECT_LT(bytes, std::size_t{2'000'000});
    EXPECT_EQ(shell.ok("update_status")["notes"], notes);
}

TEST_F(HeadlessUpdates, AQuitDuringTheDownloadLeavesNothingInTheCache) {
    put_release(standin_appimage(marker_, "new", 3 << 20), "Faster terminals.", UpdateServer::Form::Stalled);
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, env(), args("yes"));
    EXPECT_TRUE(shell.ok("check_for_updates").is_null());
    // Another process's file: polled for, as it gives no signal.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (files_named_like(std::getenv("HOME"), "morvellan-26.12.0-").empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the download file was never made";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    shell.send("quit");
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status(), (morvellan_test::sp::ExitStatus{0, std::nullopt})) << shell.stderr_text();
    EXPECT_EQ(files_named_like(std::getenv("HOME"), "morvellan-26.12.0-"), std::vector<std::string>{});
    EXPECT_EQ(files_named_like(std::getenv("HOME"), "check-"), std::vector<std::string>{});
}

TEST_F(HeadlessUpdates, ARequestedCheckShowsEveryStepThroughReady) {
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, env(), args("yes"));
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
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, env(), args("no"));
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
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, env({{"MORVELLAN_TEST_AGENT_SCRIPTS", file.string()}}),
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

// Whether the file holds exactly `expected`, read a piece at a time.
bool holds_exactly(const std::filesystem::path& path, std::string_view expected) {
    std::ifstream in(path, std::ios::binary);
    std::string piece(1 << 20, '\0');
    std::size_t at = 0;
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (expected.substr(at, got) != std::string_view(piece.data(), got)) return false;
        at += got;
    }
    return at == expected.size();
}

morvellan_test::sp::EnvChange marker_env() {
    const std::string marker = morvellan_test::test_marker();
    const auto eq = marker.find('=');
    return {marker.substr(0, eq), marker.substr(eq + 1)};
}

TEST_F(HeadlessUpdates, AReadyUpdateIsSwappedInAtQuitAndNothingIsStarted) {
    const std::string fresh = standin_appimage(marker_, "new", 3 << 20);
    {
        HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, env({marker_env()}), args("yes"));
        EXPECT_TRUE(shell.ok("check_for_updates").is_null());
        ASSERT_TRUE(shell.wait_line([](const Json& line) {
            return line.value("event", "") == "update-status" &&
                   line["payload"]["state"].value("status", "") == "ready";
        }));
        shell.send("quit");
        ASSERT_TRUE(shell.wait_exit());
        EXPECT_EQ(shell.exit_status(), (morvellan_test::sp::ExitStatus{0, std::nullopt})) << shell.stderr_text();
    }
    EXPECT_EQ(morvellan_test::read_file(appimage_), fresh);
    struct stat info {};
    ASSERT_EQ(::stat(appimage_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(files_named_like(std::getenv("HOME"), "morvellan-26.12.0-"), std::vector<std::string>{});
    EXPECT_EQ(files_named_like(appimage_.parent_path(), ".update."), std::vector<std::string>{});
    morvellan_test::expect_nothing_marked_left();
    EXPECT_EQ(morvellan_test::read_file(marker_), "") << "no restart was asked for";
}

TEST_F(HeadlessUpdates, AForcedRestartStopsTheTurnFirstThenStartsTheNewAppImage) {
    // The new AppImage counts the processes of the test's agents still alive when it starts.
    const std::string fresh = standin_appimage(marker_, "new", 3 << 20,
                                               "echo \"agents $(grep -lzxF '" + morvellan_test::test_marker() +
                                                   "' /proc/[0-9]*/environ 2>/dev/null | wc -l)\"");
    put_release(fresh);
    const auto out = [](const Json& members) { return "out " + members.dump(); };
    const auto file = morvellan_test::test_dir() / "scripts.json";
    morvellan_test::write_file(
        file,
        Json(std::vector<std::vector<std::string>>{{"echo-input", out({{"t", "text"}, {"text", "working"}}), "hang"}})
            .dump());
    auto shell_in_scope = std::make_unique<HeadlessClient>(
        MORVELLAN_TEST_HEADLESS_UPDATES, env({{"MORVELLAN_TEST_AGENT_SCRIPTS", file.string()}}), args("yes"));
    HeadlessClient& shell = *shell_in_scope;
    const Json chat = shell.ok("create_thread",
                               {{"request", {{"agent", "claude"}, {"accessMode", "supervised"}, {"planMode", false}}}});
    const std::string id = chat.value("id", "");
    shell.ok("send_message", {{"threadId", id}, {"text", "go"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(shell.wait_line([&](const Json& line) {
        return line.value("event", "") == "agent-event" && line["payload"].value("threadId", "") == id &&
               line["payload"]["event"].value("type", "") == "textDelta";
    }));
    EXPECT_GE(morvellan_test::wait_marked_count(morvellan_test::test_marker(), 1, std::chrono::seconds(20)), 1u);
    EXPECT_TRUE(shell.ok("check_for_updates").is_null());
    ASSERT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("event", "") == "update-status" && line["payload"]["state"].value("status", "") == "ready";
    }));
    EXPECT_EQ(shell.ok("restart_to_update", {{"force", false}}), Json::parse(R"({"result":"busy","running":1})"));
    EXPECT_EQ(shell.ok("restart_to_update", {{"force", true}}), Json::parse(R"({"result":"restarting"})"));
    ASSERT_TRUE(shell.wait_exit());
    EXPECT_EQ(shell.exit_status(), (morvellan_test::sp::ExitStatus{0, std::nullopt})) << shell.stderr_text();
    shell_in_scope.reset();
    EXPECT_EQ(morvellan_test::read_file(appimage_), fresh);
    const auto starts = morvellan::updates::wait_starts(marker_, 1);
    ASSERT_EQ(starts.size(), 1u) << morvellan_test::read_file(marker_);
    EXPECT_EQ(starts[0].tag, "new");
    EXPECT_EQ(starts[0].args, 0);
    EXPECT_EQ(starts[0].session, starts[0].pid);
    EXPECT_EQ(starts[0].also, std::vector<std::string>{"agents 0"}) << "the turn was stopped before the start";
    morvellan_test::expect_nothing_marked_left();
}

// SIGKILL at random moments while a 200 MB AppImage is swapped in: the path holds the old bytes or
// the new ones, never a mix, and nothing the shell started is left.
TEST_F(HeadlessUpdates, AKillDuringTheInstallLeavesTheOldFileOrTheNewNeverAMix) {
    constexpr std::size_t kSize = 200'000'000;
    const std::filesystem::path master = morvellan_test::test_dir() / "new.AppImage";
    const std::string fresh = standin_appimage(marker_, "new", kSize);
    morvellan_test::write_file(master, fresh);
    const std::string sha256 = sha256_hex(fresh);
    std::random_device seed;
    const unsigned int start = seed();
    SCOPED_TRACE("seed " + std::to_string(start));
    std::mt19937 random(start);
    std::chrono::milliseconds span{0};
    int olds = 0, news = 0;
    for (int round = 0; round < 7; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        morvellan_test::write_script(appimage_, old_bytes_.substr(std::string_view("#!/bin/sh\n").size()));
        const std::filesystem::path pending =
            morvellan_test::test_dir() / ("check-" + std::to_string(round)) / "morvellan-26.12.0-Morvellan.AppImage";
        std::filesystem::create_directories(pending.parent_path());
        std::filesystem::create_hard_link(master, pending);
        {
            HeadlessClient shell(MORVELLAN_TEST_HEADLESS_UPDATES, env({marker_env()}),
                                 {"--can-install", "yes", "--pending", pending.string(), "--pending-sha256", sha256});
            ASSERT_EQ(shell.ok("update_status")["state"], Json::parse(R"({"status":"ready","version":"26.12.0"})"));
            // Every other round asks for the restart, so a kill may also fall around the start.
            const auto asked = std::chrono::steady_clock::now();
            if (round % 2 == 1)
                shell.send(Json{{"id", 1}, {"cmd", "restart_to_update"}, {"args", {{"force", true}}}}.dump());
            else
                shell.send("quit");
            if (round == 0) {
                // The first round runs to its end and measures how long an install takes here.
                ASSERT_TRUE(shell.wait_exit());
                span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
            } else {
                const auto delay = std::uniform_int_distribution<long>(0, span.count())(random);
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                shell.kill();
                ASSERT_TRUE(shell.wait_exit());
            }
        }
        if (holds_exactly(appimage_, old_bytes_)) {
            ++olds;
        } else {
            ASSERT_TRUE(holds_exactly(appimage_, fresh)) << "neither the old bytes nor the new ones";
            ++news;
        }
        morvellan_test::expect_nothing_marked_left();
    }
    EXPECT_GE(news, 1);
    std::cout << "old " << olds << ", new " << news << " after " << span.count() << " ms installs" << std::endl;
}

}  // namespace
}  // namespace morvellan::shell::headless
