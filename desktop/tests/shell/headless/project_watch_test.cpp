// Watching a project through morvellan-headless, as a new user would: a repository added, watched,
// and a file written in it, which comes back as one "project-changed" line with git's view of it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless/client.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "workspace/git/git_fixture.h"

#ifndef MORVELLAN_HEADLESS_BINARY
#error "MORVELLAN_HEADLESS_BINARY names the morvellan-headless executable"
#endif

namespace morvellan::shell::headless {
namespace {

namespace fs = std::filesystem;
using morvellan_test::HeadlessClient;
using morvellan_test::Json;

std::vector<Json> project_changes(HeadlessClient& shell) {
    std::vector<Json> found;
    for (const Json& line : shell.lines())
        if (line.is_object() && line.value("event", "") == "project-changed") found.push_back(line);
    return found;
}

TEST(HeadlessProjectWatch, AWrittenFileComesAsOneProjectChangedLine) {
    const fs::path repo = morvellan_test::test_dir() / "repo";
    ASSERT_EQ(morvellan_test::test_git(morvellan_test::test_dir(), {"init", "-q", "-b", "main", repo.string()}).code,
              0);
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const Json project = shell.ok("add_project", {{"path", repo.string()}});
    ASSERT_TRUE(project.contains("id")) << project.dump();
    EXPECT_EQ(shell.ok("watch_project", {{"projectId", project["id"]}}), Json(nullptr));
    EXPECT_EQ(shell.call("watch_project", {{"projectId", "nope"}})["error"], "unknown project nope");

    // The thread adds its watch after the answer: the file is written again until it is seen.
    const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    while (project_changes(shell).empty() && std::chrono::steady_clock::now() < guard) {
        morvellan_test::write_file(repo / "notes.txt", "one\ntwo\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    const std::vector<Json> lines = project_changes(shell);
    ASSERT_FALSE(lines.empty());
    const Json expected = {
        {"projectId", project["id"]},
        {"paths", {"notes.txt"}},
        {"branch", nullptr},
        {"changes",
         {{{"path", "notes.txt"}, {"status", "untracked"}, {"additions", 2}, {"deletions", 0}, {"staged", false}}}}};
    EXPECT_EQ(lines[0]["payload"], expected) << lines[0].dump();
    shell.close_input();
    ASSERT_TRUE(shell.wait_exit());
}

}  // namespace
}  // namespace morvellan::shell::headless
