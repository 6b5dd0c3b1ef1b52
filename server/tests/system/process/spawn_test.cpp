#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_server::system::process {
namespace {

using morvellan_test::read_to_end;
using morvellan_test::test_dir;

Command sh(std::string script) {
    Command command;
    command.program = "sh";
    command.args = {"-c", std::move(script)};
    command.stdout_stream = PipeStream{};
    command.stdin_stream = NullStream{};
    return command;
}

std::string output_of(Command command) {
    auto child = spawn(command);
    MV_EXPECT_OK(child);
    if (!child) return {};
    std::string text = read_to_end(child->stdout_pipe());
    MV_EXPECT_OK(child->wait());
    return text;
}

TEST(Spawn, RunsInTheFolderWithTheEnvironmentChanges) {
    ::setenv("MORVELLAN_GONE", "still here", 1);
    ::setenv("MORVELLAN_KEPT", "kept", 1);
    Command command = sh("pwd; echo \"$FOO\"; echo \"${MORVELLAN_GONE-unset}\"; echo \"$MORVELLAN_KEPT\"; echo \"$1\"");
    command.args.push_back("zero");
    command.args.push_back("one two");
    command.cwd = test_dir();
    command.set_env("FOO", "first").set_env("FOO", "second").remove_env("MORVELLAN_GONE");
    const std::string expected = std::filesystem::canonical(test_dir()).string() + "\nsecond\nunset\nkept\none two\n";
    EXPECT_EQ(output_of(command), expected);
    ::unsetenv("MORVELLAN_GONE");
    ::unsetenv("MORVELLAN_KEPT");
}

TEST(Spawn, AnExactEnvironmentHoldsOnlyWhatTheCommandSets) {
    ::setenv("MORVELLAN_OURS", "1", 1);
    Command command;
    command.program = "/usr/bin/env";
    command.stdout_stream = PipeStream{};
    command.stdin_stream = NullStream{};
    command.exact_env = true;
    command.set_env("B", "2").set_env("A", "1").set_env("B", "3").set_env("C", "x").remove_env("C");
    EXPECT_EQ(output_of(command), "A=1\nB=3\n");
    ::unsetenv("MORVELLAN_OURS");
}

TEST(Spawn, LooksTheProgramUpOnTheChildsPath) {
    morvellan_test::write_script(test_dir() / "bin" / "hello-tool", "echo hello from the tool\n");
    Command command;
    command.program = "hello-tool";
    command.stdout_stream = PipeStream{};
    command.set_env("PATH", (test_dir() / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(output_of(command), "hello from the tool\n");
}

TEST(Spawn, StandardInputIsAPipe) {
    Command command;
    command.program = "cat";
    command.stdin_stream = PipeStream{};
    command.stdout_stream = PipeStream{};
    auto child = spawn(command);
    MV_ASSERT_OK(child);
    MV_ASSERT_OK(write_all(child->stdin_pipe(), "line one\nline two\n"));
    child->stdin_pipe().reset();
    EXPECT_EQ(read_to_end(child->stdout_pipe()), "line one\nline two\n");
    auto status = child->wait();
    MV_ASSERT_OK(status);
    EXPECT_TRUE(status->success());
}

TEST(Spawn, StartFailuresAreReportedWithTheSystemsText) {
    struct Case {
        const char* label;
        std::string program;
        std::optional<std::filesystem::path> cwd;
        std::string error;
    };
    morvellan_test::write_file(test_dir() / "not-executable", "echo no\n");
    const std::vector<Case> cases = {
        {"unknown name", "morvellan-no-such-program", std::nullopt, "No such file or directory (os error 2)"},
        {"missing path", (test_dir() / "missing").string(), std::nullopt, "No such file or directory (os error 2)"},
        {"not executable", (test_dir() / "not-executable").string(), std::nullopt, "Permission denied (os error 13)"},
        {"missing folder", "true", test_dir() / "no-such-folder", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        Command command;
        command.program = c.program;
        command.cwd = c.cwd;
        auto child = spawn(command);
        ASSERT_FALSE(child) << c.label;
        EXPECT_EQ(child.error(), c.error) << c.label;
    }
    // The failed children were reaped.
    EXPECT_TRUE(morvellan_test::zombie_children_of(::getpid()).empty());
}

// Each cut text names something that would start: the script, its folder, an argument it obeys.
TEST(Spawn, ATextHoldingNulIsRefusedBeforeAnythingStarts) {
    const std::filesystem::path marker = test_dir() / "started";
    const std::string script = (test_dir() / "bin" / "mark").string();
    morvellan_test::write_script(script, ": > '" + marker.string() + "'\n");
    const std::string nul("\0", 1);
    struct Case {
        Command command;
        std::string error;
    };
    Case cases[4];
    cases[0].command.program = script + nul + "x";
    cases[0].error = script + nul + "x: the path holds a NUL character";
    cases[1].command.program = script;
    cases[1].command.cwd = test_dir().string() + nul + "/..";
    cases[1].error = test_dir().string() + nul + "/..: the path holds a NUL character";
    cases[2].command.program = script;
    cases[2].command.args = {"a" + nul + "b"};
    cases[2].error = "a" + nul + "b: the argument holds a NUL character";
    cases[3].command.program = script;
    cases[3].command.set_env("TOKEN", "secret" + nul + "x");
    cases[3].error = "The environment variable TOKEN holds a NUL character";
    for (const Case& c : cases) {
        auto child = spawn(c.command);
        ASSERT_FALSE(child) << c.error;
        EXPECT_EQ(child.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Spawn, ExitCodesAndSignalsAreTold) {
    auto exited = run_to_exit(sh("exit 3"));
    MV_ASSERT_OK(exited);
    EXPECT_EQ(exited->code, 3);
    EXPECT_FALSE(exited->success());
    auto killed = run_to_exit(sh("kill -9 $$"));
    MV_ASSERT_OK(killed);
    EXPECT_EQ(killed->signal, SIGKILL);
    EXPECT_FALSE(killed->code);
}

TEST(Spawn, TheChildLeadsItsGroupWithCleanSignalsAndOnlyItsStandardStreams) {
    // A descriptor without close-on-exec, as a careless library might leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const std::string text =
        output_of(sh("echo $$; cut -d' ' -f5 /proc/$$/stat; grep -E '^(SigIgn|SigBlk)' /proc/$$/status | tr -d '\\t'; "
                     "ls /proc/$$/fd | tr '\\n' ' '"));
    ::close(leaked);
    std::istringstream lines(text);
    std::string pid, group, ignored, blocked, fds;
    for (std::string* line : {&pid, &group, &blocked, &ignored, &fds}) std::getline(lines, *line);
    EXPECT_EQ(group, pid);
    // SIGPIPE, which this process ignores, is back to its default in the child; nothing is blocked.
    EXPECT_EQ(ignored, "SigIgn:0000000000000000");
    EXPECT_EQ(blocked, "SigBlk:0000000000000000");
    EXPECT_EQ(fds, "0 1 2 ");
}

TEST(Spawn, ManyThreadsCanStartAndWaitAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                Command command;
                command.program = "true";
                auto status = run_to_exit(command);
                if (status && status->success()) ++succeeded;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded.load(), 80);
}

TEST(FindExecutable, FollowsThePathListInOrder) {
    const auto dir = test_dir();
    morvellan_test::write_script(dir / "a" / "tool", "");
    morvellan_test::write_script(dir / "b" / "tool", "");
    morvellan_test::write_file(dir / "plain" / "tool", "");  // not executable
    std::filesystem::create_directories(dir / "folder" / "tool");
    morvellan_test::write_script(dir / "here", "");
    struct Case {
        std::string name;
        std::string path_list;
        std::optional<std::filesystem::path> found;
    };
    const std::vector<Case> cases = {
        {"tool", (dir / "a").string() + ":" + (dir / "b").string(), dir / "a" / "tool"},
        {"tool", (dir / "b").string() + ":" + (dir / "a").string(), dir / "b" / "tool"},
        {"tool", (dir / "plain").string() + ":" + (dir / "folder").string() + ":" + (dir / "b").string(),
         dir / "b" / "tool"},
        {"tool", (dir / "plain").string(), std::nullopt},
        {"here", "/nonexistent::", dir / "here"},    // an empty entry is the base folder
        {"a/tool", "/nonexistent", dir / "a/tool"},  // a name with "/" ignores the list
        {"", (dir / "a").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_executable(c.name, c.path_list, dir), c.found) << c.name << " on " << c.path_list;
    }
}

}  // namespace
}  // namespace morvellan_server::system::process
