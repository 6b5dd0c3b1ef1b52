#include "orchestration/goal/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/peak_memory.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::orchestration::goal::run {
namespace {

namespace fs = std::filesystem;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using types::GoalStatus;

// The attachment line Claude Code appends for its goal, as the real CLI writes it.
std::string status_line(std::string_view condition, std::string_view verdict = "\"met\":false") {
    std::string escaped;
    for (char c : condition) {
        if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return R"({"type":"attachment","attachment":{"type":"goal_status",)" + std::string(verdict) +
           R"(,"sentinel":true,"condition":")" + escaped + R"("}})";
}

std::string met(std::string_view condition) { return status_line(condition, "\"met\":true"); }
std::string failed(std::string_view condition) { return status_line(condition, "\"met\":false,\"failed\":true"); }

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

class GoalVerdict : public ::testing::Test {
protected:
    fs::path config() const { return test_dir() / "home" / ".claude"; }
    fs::path transcript(std::string_view id, std::string_view project = "-work-app") const {
        return config() / "projects" / std::string(project) / (std::string(id) + ".jsonl");
    }
    ScopedEnv no_config_variable_{"CLAUDE_CONFIG_DIR", std::nullopt};
};

TEST_F(GoalVerdict, TheLastLineOnTheObjectiveDecides) {
    const std::string other = met("Another aim");
    const std::string pad(300 * 1024, 'x');
    struct Case {
        const char* name;
        std::string text;
        GoalStatus status;
    } cases[] = {
        {"met", joined({status_line("Ship the release"), met("Ship the release")}), GoalStatus::Complete},
        {"failed", joined({failed("Ship the release")}), GoalStatus::Blocked},
        {"neither, after an earlier met", joined({met("Ship the release"), status_line("Ship the release")}),
         GoalStatus::Paused},
        {"a line on another objective is passed over", joined({met("Ship the release"), other}), GoalStatus::Complete},
        {"the attached list is cut off", joined({met("Ship the release  \n\nAttached:\n/work/app/a.txt")}),
         GoalStatus::Complete},
        {"a longer condition is another objective", joined({met("Ship the release now")}), GoalStatus::Paused},
        {"no line feed at the end, a carriage return before each",
         met("Ship the release") + "\r\n" + status_line("Ship the release"), GoalStatus::Paused},
        {"a carriage return before the last line feed",
         status_line("Ship the release") + "\r\n" + met("Ship the release") + "\r\n", GoalStatus::Complete},
        {"not JSON is skipped", joined({met("Ship the release"), R"({"type":"goal_status" broken)"}),
         GoalStatus::Complete},
        {"not UTF-8 is skipped",
         joined({failed("Ship the release"), "{\"note\":\"\xff\xfe\"," + met("Ship the release").substr(1)}),
         GoalStatus::Blocked},
        {"a condition that is no text is skipped",
         joined({met("Ship the release"),
                 R"({"type":"attachment","attachment":{"type":"goal_status","met":false,"condition":7}})"}),
         GoalStatus::Complete},
        {"another attachment type is skipped",
         joined({failed("Ship the release"),
                 R"({"type":"attachment","attachment":{"type":"other","met":true,"condition":"Ship the release"},)"
                 R"("x":"goal_status"})"}),
         GoalStatus::Blocked},
        {"a line across blocks",
         joined({status_line("Ship the release"),
                 R"({"pad":")" + pad +
                     R"(","type":"attachment","attachment":)"
                     R"({"type":"goal_status","met":true,)"
                     R"("condition":"Ship the release"}})",
                 pad}),
         GoalStatus::Complete},
        {"an empty transcript", "", GoalStatus::Paused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(transcript("s-1"), c.text);
        EXPECT_EQ(claude_goal_status("s-1", "Ship the release"), c.status);
    }
}

TEST_F(GoalVerdict, TheTranscriptIsFoundInAnyFolderOfProjects) {
    fs::create_directories(config() / "projects" / "-first");
    write_file(config() / "projects" / "-second" / "s-2.jsonl.bak", met("aim") + "\n");
    write_file(transcript("s-2", "-third"), met("aim") + "\n");
    EXPECT_EQ(claude_goal_status("s-2", "aim"), GoalStatus::Complete);
    EXPECT_EQ(claude_goal_status("s-3", "aim"), GoalStatus::Paused) << "no transcript";
}

TEST_F(GoalVerdict, TheConfigurationFolderVariableWinsUnlessItIsEmpty) {
    const fs::path elsewhere = test_dir() / "claude-config";
    write_file(elsewhere / "projects" / "-p" / "s.jsonl", failed("aim") + "\n");
    write_file(transcript("s"), met("aim") + "\n");
    {
        ScopedEnv set("CLAUDE_CONFIG_DIR", elsewhere.string());
        EXPECT_EQ(claude_goal_status("s", "aim"), GoalStatus::Blocked);
    }
    {
        ScopedEnv empty("CLAUDE_CONFIG_DIR", "");
        EXPECT_EQ(claude_goal_status("s", "aim"), GoalStatus::Complete);
    }
}

TEST_F(GoalVerdict, AnIdThatIsNoSessionIdReadsNothing) {
    // Each would name a file that says met, beside or above the project folders.
    write_file(config() / "projects" / "x.jsonl", met("aim") + "\n");
    write_file(config() / "x.jsonl", met("aim") + "\n");
    write_file(config() / "projects" / "-p" / "-x.jsonl", met("aim") + "\n");
    write_file(config() / "projects" / "-p" / ".jsonl", met("aim") + "\n");
    write_file(config() / "projects" / "-p" / "a b.jsonl", met("aim") + "\n");
    for (const char* id : {"../x", "../../x", "-x", "", "a b", "-p/../../x", "x\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(id)));
        EXPECT_EQ(claude_goal_status(id, "aim"), GoalStatus::Paused);
    }
}

TEST_F(GoalVerdict, ALinkOrAFifoInTheTranscriptsPlaceIsNotRead) {
    const fs::path real = test_dir() / "elsewhere.jsonl";
    write_file(real, met("aim") + "\n");
    fs::create_directories(transcript("s").parent_path());
    fs::create_symlink(real, transcript("s"));
    EXPECT_EQ(claude_goal_status("s", "aim"), GoalStatus::Paused);
    ASSERT_EQ(::mkfifo(transcript("f").c_str(), 0600), 0);
    EXPECT_EQ(claude_goal_status("f", "aim"), GoalStatus::Paused) << "and does not wait for a writer";
}

TEST_F(GoalVerdict, ALineLongerThanTheLimitIsSkipped) {
    // Were it read, the long line would decide met.
    std::string long_line =
        R"({"pad":")" + std::string(kLongestTranscriptLine, 'x') +
        R"(","type":"attachment","attachment":{"type":"goal_status","met":true,"condition":"aim"}})";
    write_file(transcript("s"), joined({failed("aim"), long_line}));
    EXPECT_EQ(claude_goal_status("s", "aim"), GoalStatus::Blocked);
}

TEST_F(GoalVerdict, AGigabyteTranscriptIsAnsweredFromItsEndWithSmallMemory) {
    const fs::path path = transcript("big");
    fs::create_directories(path.parent_path());
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string last = "\n" + met("aim") + "\n";
        const off_t at = (off_t{1} << 30) - static_cast<off_t>(last.size());
        ASSERT_EQ(::pwrite(fd, last.data(), last.size(), at), static_cast<ssize_t>(last.size()));
        ::close(fd);
    }
    ASSERT_EQ(fs::file_size(path), std::uintmax_t{1} << 30);
    const std::size_t before = morvellan_test::peak_memory();
    EXPECT_EQ(claude_goal_status("big", "aim"), GoalStatus::Complete);
    EXPECT_LT(morvellan_test::peak_memory() - before, std::size_t{64} << 20);
}

}  // namespace
}  // namespace morvellan_server::orchestration::goal::run
