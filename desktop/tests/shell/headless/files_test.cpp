// A project's files and a turn's changes through the headless shell: the asset line serves what
// allow_preview let in, and a scripted turn's edit is seen, staged and reverted with real git.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/asset_scope.h"
#include "shell/headless/chat_stream.h"
#include "shell/headless/client.h"
#include "support/read_file.h"
#include "support/test_dir.h"
#include "system/base64.h"
#include "system/helpers.h"
#include "workspace/git/git_fixture.h"

#ifndef MORVELLAN_TEST_HEADLESS_AGENT
#error "MORVELLAN_TEST_HEADLESS_AGENT names the headless shell built with the test agent layer"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;

Json asset_line(HeadlessClient& shell, const std::string& url) {
    shell.send(Json{{"shell", "asset"}, {"window", "main"}, {"url", url}}.dump());
    return shell
        .wait_line([&](const Json& line) { return line.value("shell", "") == "asset" && line.value("url", "") == url; })
        .value_or(Json());
}

TEST(AssetScheme, TheHeadlessAssetLineAnswersWhatTheSchemeWouldServe) {
    const fs::path dir = fs::canonical(morvellan_test::test_dir());
    morvellan_test::write_file(dir / "shown.png", std::string("\x89PNG\0bytes", 10));
    morvellan_test::write_file(dir / "sibling.png", "other");
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT);
    EXPECT_EQ(shell.ok("allow_preview", {{"path", (dir / "shown.png").string()}}), nullptr);
    EXPECT_EQ(shell.call("allow_preview", {{"path", (dir / "gone.png").string()}})["error"],
              (dir / "gone.png").string() + " is no longer there");

    const Json shown = asset_line(shell, asset_url((dir / "shown.png").string()));
    EXPECT_EQ(shown["window"], "main");
    EXPECT_EQ(shown["status"], 200);
    EXPECT_EQ(shown["type"], "image/png");
    EXPECT_EQ(shown["bytes"], morvellan_server::system::base64(std::string("\x89PNG\0bytes", 10)));
    const Json sibling = asset_line(shell, asset_url((dir / "sibling.png").string()));
    EXPECT_EQ(sibling["status"], 403);
    EXPECT_EQ(sibling["bytes"], "");
    shell.send(Json{{"shell", "asset"}, {"window", "main"}}.dump());
    EXPECT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("error", "").starts_with("Not a shell line: \"asset\" needs \"url\"");
    }));
}

// A range answers only its bytes; a whole file over 16 MiB is refused with its size.
TEST(AssetScheme, TheHeadlessAssetLineAnswersARangeAndRefusesALargeFileWhole) {
    const fs::path dir = fs::canonical(morvellan_test::test_dir());
    morvellan_test::write_file(dir / "film.mp4", "");
    fs::resize_file(dir / "film.mp4", 20 << 20);
    {
        std::fstream out(dir / "film.mp4", std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(1000000);
        out << "frame";
    }
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT);
    EXPECT_EQ(shell.ok("allow_preview", {{"path", (dir / "film.mp4").string()}}), nullptr);
    const std::string url = asset_url((dir / "film.mp4").string());

    // Each line asks with a query of its own, so that its answer is told from the others'.
    int asks = 0;
    const auto asked = [&](const Json& range) {
        const std::string asked_url = url + "?" + std::to_string(++asks);
        Json line = {{"shell", "asset"}, {"window", "main"}, {"url", asked_url}};
        if (!range.is_null()) line["range"] = range;
        shell.send(line.dump());
        return shell
            .wait_line([&](const Json& answer) {
                return answer.value("shell", "") == "asset" && answer.value("url", "") == asked_url;
            })
            .value_or(Json());
    };
    const Json span = asked(Json::array({1000000, 1000004}));
    EXPECT_EQ(span["status"], 206);
    EXPECT_EQ(span["size"], 20 << 20);
    EXPECT_EQ(span["type"], "video/mp4");
    EXPECT_EQ(span["bytes"], morvellan_server::system::base64("frame"));
    EXPECT_EQ(asked(Json::array({30 << 20, 31 << 20}))["status"], 416);

    const Json whole = asked(Json());
    EXPECT_EQ(whole["status"], 413);
    EXPECT_EQ(whole["bytes"], "");
    EXPECT_EQ(
        whole["error"],
        "The file is 20971520 bytes, more than the 16 MiB (16777216 bytes) one answer holds: ask for a range of it");
    shell.send(Json{{"shell", "asset"}, {"window", "main"}, {"url", url}, {"range", Json::array({-1, 5})}}.dump());
    EXPECT_TRUE(shell.wait_line([](const Json& line) {
        return line.value("error", "").starts_with("Not a shell line: \"range\" is [first, last]");
    }));
}

// As a new user would: a turn edits a.txt; the view says uncommitted; accepting stages it;
// reverting brings it back, and the view then says reverted.
TEST(GitCommandsHeadless, ATurnsEditIsUncommittedThenStagedThenReverted) {
    morvellan_test::StandInInit init;
    const fs::path project = fs::canonical(morvellan_test::test_dir()) / "project";
    const auto git = [&](const std::vector<std::string>& args) { return morvellan_test::test_git(project, args); };
    ASSERT_EQ(morvellan_test::test_git(morvellan_test::test_dir(), {"init", "-q", "-b", "main", project.string()}).code,
              0);
    morvellan_test::write_file(project / "a.txt", "before the turn\n");
    ASSERT_EQ(git({"add", "-A"}).code, 0);
    ASSERT_EQ(git({"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "c"}).code, 0);

    const fs::path scripts = morvellan_test::test_dir() / "scripts.json";
    morvellan_test::write_file(scripts,
                               Json::array({Json::array({"touch " + (project / "a.txt").string(), "exit 0"})}).dump());
    HeadlessClient shell(MORVELLAN_TEST_HEADLESS_AGENT, std::vector<morvellan_server::system::process::EnvChange>{
                                                            {"MORVELLAN_TEST_AGENT_SCRIPTS", scripts.string()}});
    const auto chat =
        morvellan_test::add_project_chat(shell, project, {{"agent", "claude"}, {"accessMode", "supervised"}});
    ASSERT_FALSE(chat.id.empty());
    shell.ok("send_message",
             {{"threadId", chat.id}, {"text", "edit a.txt"}, {"attachments", Json::array()}, {"queue", false}});
    ASSERT_TRUE(morvellan_test::wait_event(shell, chat.id, "turnCompleted", 1));
    Json turn;
    for (const Json& payload : shell.events()) {
        if (payload["event"].value("type", "") == "turnRecorded") turn = payload["event"]["turn"];
    }
    ASSERT_TRUE(turn.is_object()) << "no turnRecorded event";
    const Json project_id = chat.project_id;
    const Json files_args = {{"projectId", project_id}, {"turn", turn}, {"paths", {"a.txt"}}};
    EXPECT_EQ(shell.ok("turn_files", files_args),
              Json::parse(R"([{"path":"a.txt","additions":0,"deletions":1,"state":"uncommitted"}])"));

    EXPECT_EQ(shell.ok("accept_file", {{"projectId", project_id}, {"path", "a.txt"}}), nullptr);
    EXPECT_EQ(shell.ok("git_changes", {{"projectId", project_id}}),
              Json::parse(R"([{"path":"a.txt","status":"modified","additions":0,"deletions":1,"staged":true}])"));
    EXPECT_EQ(shell.ok("revert_file", {{"projectId", project_id}, {"path", "a.txt"}}), nullptr);
    EXPECT_EQ(morvellan_test::read_file(project / "a.txt"), "before the turn\n");
    EXPECT_EQ(shell.ok("turn_files", files_args)[0]["state"], "reverted");
    EXPECT_EQ(shell.ok("git_changes", {{"projectId", project_id}}), Json::array());
}

}  // namespace
}  // namespace morvellan::shell::headless
