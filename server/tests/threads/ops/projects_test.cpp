#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orchestration/turn/runner/stop.h"
#include "persistence/store/store_fixture.h"
#include "server.h"
#include "settings/settings.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "threads/ops.h"
#include "threads/ops/ops_fixture.h"
#include "types/project.h"
#include "types/thread.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;
namespace runner = orchestration::turn::runner;
using morvellan_test::chat;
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

using Ops = morvellan_test::OpsTest;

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

// A project in a subfolder of a repository lists its own files, relative to itself.
TEST_F(Ops, ListFilesOfAProjectInsideARepository) {
    const morvellan_test::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES",
                                            morvellan_test::test_dir().parent_path().string());
    const fs::path top = morvellan_test::test_dir() / "repo";
    for (const char* name : {"proj/src/a.txt", "proj/b.txt", "sibling/c.txt", "top.txt", "proj/ignored.log"}) {
        fs::create_directories((top / name).parent_path());
        std::ofstream(top / name) << "x\n";
    }
    std::ofstream(top / "proj/.gitignore") << "*.log\n";
    EXPECT_EQ(git_in(top, "init -q"), "");
    EXPECT_EQ(git_in(top, "add proj/src/a.txt sibling top.txt"), "");
    const types::Project plain = project("plain");
    auto outside = list_files(server(), plain.id);
    MV_ASSERT_OK(outside);
    EXPECT_TRUE(outside->empty());
    auto added = add_project(server(), (top / "proj").string());
    MV_ASSERT_OK(added);
    auto files = list_files(server(), added->id);
    MV_ASSERT_OK(files);
    std::sort(files->begin(), files->end());
    EXPECT_EQ(*files, (std::vector<std::string>{".gitignore", "b.txt", "src/a.txt"}));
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

}  // namespace
}  // namespace morvellan_server::threads::ops
