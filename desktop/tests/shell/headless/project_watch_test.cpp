// Watching a project through morvellan-headless, as a new user would: a repository added, watched,
// and a file written in it, which comes back as one "project-changed" line with git's view of it;
// its folder deleted and cloned again; and a watch the system's limit cuts short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Writes the file until a "project-changed" line lists it: the thread adds its watch after the
// answer. All lines so far when it came.
std::vector<Json> until_listed(HeadlessClient& shell, const fs::path& file, const std::string& listed) {
    const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    for (;;) {
        const std::vector<Json> lines = project_changes(shell);
        for (const Json& line : lines)
            for (const Json& path : line["payload"]["paths"])
                if (path == listed) return lines;
        if (std::chrono::steady_clock::now() > guard) {
            ADD_FAILURE() << listed << " was never listed";
            return lines;
        }
        morvellan_test::write_file(file, "again\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

// Waits for a "project-changed" line past the first `seen` for which `done` holds of its payload.
bool another_change(HeadlessClient& shell, std::size_t seen, const std::function<bool(const Json&)>& done) {
    return shell.wait_for([&](const std::vector<Json>& lines) {
        std::size_t at = 0;
        for (const Json& line : lines) {
            if (!line.is_object() || line.value("event", "") != "project-changed") continue;
            if (at++ >= seen && done(line["payload"])) return true;
        }
        return false;
    });
}

bool holds_path(const Json& payload, const std::string& path) {
    for (const Json& listed : payload["paths"])
        if (listed == path) return true;
    return false;
}

TEST(HeadlessProjectWatch, AFolderDeletedAndClonedAgainIsWatchedWithoutACall) {
    const fs::path source = morvellan_test::test_dir() / "source";
    const fs::path repo = morvellan_test::test_dir() / "repo";
    ASSERT_EQ(morvellan_test::test_git(morvellan_test::test_dir(), {"init", "-q", "-b", "main", source.string()}).code,
              0);
    morvellan_test::write_file(source / "app.txt", "app\n");
    ASSERT_EQ(morvellan_test::test_git(source, {"add", "-A"}).code, 0);
    ASSERT_EQ(morvellan_test::test_git(
                  source, {"-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"})
                  .code,
              0);
    ASSERT_EQ(
        morvellan_test::test_git(morvellan_test::test_dir(), {"clone", "-q", source.string(), repo.string()}).code, 0);
    HeadlessClient shell(MORVELLAN_HEADLESS_BINARY);
    const Json project = shell.ok("add_project", {{"path", repo.string()}});
    ASSERT_TRUE(project.contains("id")) << project.dump();
    EXPECT_EQ(shell.ok("watch_project", {{"projectId", project["id"]}}), Json(nullptr));
    const std::size_t watched = until_listed(shell, repo / "mark.txt", "mark.txt").size();

    fs::remove_all(repo);
    EXPECT_TRUE(another_change(shell, watched, [](const Json& p) { return holds_path(p, "app.txt"); }))
        << project_changes(shell).size() << " lines";
    const std::size_t gone = project_changes(shell).size();
    ASSERT_EQ(
        morvellan_test::test_git(morvellan_test::test_dir(), {"clone", "-q", source.string(), repo.string()}).code, 0);
    EXPECT_TRUE(another_change(shell, gone, [](const Json& p) { return p["branch"] == "main"; }))
        << project_changes(shell).size() << " lines";
    const std::size_t back = project_changes(shell).size();
    morvellan_test::write_file(repo / "after.txt", "after\n");
    EXPECT_TRUE(another_change(shell, back, [](const Json& p) { return holds_path(p, "after.txt"); }))
        << project_changes(shell).size() << " lines";
    shell.close_input();
    ASSERT_TRUE(shell.wait_exit());
}

// In a user namespace of its own, whose watch limit is 40, a project of 120 folders.
TEST(HeadlessProjectWatch, ARefusedWatchIsSaidOnceWithTheLimit) {
    const std::string unshare = "/usr/bin/unshare";
    const std::string lower = "echo 40 > /proc/sys/user/max_inotify_watches";
    if (::access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no unshare here";
    if (std::system((unshare + " --user --map-root-user sh -c '" + lower + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no user namespace with a watch limit of its own here";
    const fs::path repo = morvellan_test::test_dir() / "repo";
    for (int i = 0; i < 120; ++i) morvellan_test::write_file(repo / ("d" + std::to_string(100 + i)) / "f", "f\n");
    HeadlessClient shell(
        unshare, {}, {"--user", "--map-root-user", "sh", "-c", lower + " && exec \"$0\"", MORVELLAN_HEADLESS_BINARY});
    const Json project = shell.ok("add_project", {{"path", repo.string()}});
    ASSERT_TRUE(project.contains("id")) << project.dump();
    EXPECT_EQ(shell.ok("watch_project", {{"projectId", project["id"]}}), Json(nullptr));
    // The refusals come as the watch is added, before any change it reports.
    until_listed(shell, repo / "mark.txt", "mark.txt");
    const std::string said = "could not watch " + repo.string() + "/d";
    // The log's writer thread writes the line a moment later: read again until it has.
    std::string log;
    const auto guard = std::chrono::steady_clock::now() + morvellan_test::kHangGuard;
    while (log.find(said) == std::string::npos && std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = shell.ok("read_log", {{"channel", "main.log"}, {"offset", 0}})["text"].get<std::string>();
    }
    const std::size_t first = log.find(said);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << log;
    const std::string line = log.substr(first, log.find('\n', first) - first);
    EXPECT_NE(line.find("fs.inotify.max_user_watches, 40)"), std::string::npos) << line;
    shell.close_input();
    ASSERT_TRUE(shell.wait_exit());
}

}  // namespace
}  // namespace morvellan::shell::headless
