#include "logging/files/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/test_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvellan_server::logging::files;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RotatingFile, CopyNames) {
    EXPECT_EQ(numbered_copy("/l/agent-codex.log", 1), fs::path("/l/agent-codex.1.log"));
    EXPECT_EQ(numbered_copy("/l/agents.log", 5), fs::path("/l/agents.5.log"));
}

TEST(RotatingFile, LinePastTheLimitIsWrittenAndTheNextRotates) {
    const fs::path path = morvellan_test::test_dir() / "agents.log";
    RotatingFile file(path);
    const std::string chunk(1023, 'a');  // 1 KiB with its line feed
    for (int i = 0; i < 5 * 1024; ++i) file.append(chunk);
    file.append("the line past the limit");
    file.flush();
    EXPECT_EQ(fs::file_size(path), kRotateAt + 24);
    EXPECT_FALSE(fs::exists(numbered_copy(path, 1)));
    file.append("first line of the new file");
    file.flush();
    EXPECT_EQ(read(path), "first line of the new file\n");
    EXPECT_EQ(fs::file_size(numbered_copy(path, 1)), kRotateAt + 24);
}

TEST(RotatingFile, AMissingLaunchFolderComesBackOwnerOnly) {
    const mode_t old_mask = ::umask(022);
    const fs::path folder = morvellan_test::test_dir() / "logs" / "20250102T030405";
    RotatingFile file(folder / "agents.log", 20);
    file.append("first");
    file.flush();
    fs::remove_all(morvellan_test::test_dir() / "logs");
    // Past the limit the file is reopened, and the folder made again.
    file.append("second line past the limit");
    file.append("third");
    file.flush();
    ::umask(old_mask);
    for (const fs::path& made : {folder, folder.parent_path()}) {
        struct stat info {};
        ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
        EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
    EXPECT_EQ(read(folder / "agents.log"), "third\n");
}

TEST(RotatingFile, SixTurnsKeepFiveCopies) {
    const fs::path path = morvellan_test::test_dir() / "sub" / "window.log";
    RotatingFile file(path, 20);
    // Each turn's two lines take the file past 20 bytes; the next turn's first line rotates.
    for (int turn = 0; turn <= 6; ++turn) {
        file.append("turn " + std::to_string(turn) + " one");
        file.append("turn " + std::to_string(turn) + " two");
    }
    file.flush();
    EXPECT_EQ(read(path), "turn 6 one\nturn 6 two\n");
    for (int copy = 1; copy <= 5; ++copy) {
        const std::string turn = std::to_string(6 - copy);
        EXPECT_EQ(read(numbered_copy(path, copy)), "turn " + turn + " one\nturn " + turn + " two\n") << copy;
    }
    EXPECT_FALSE(fs::exists(numbered_copy(path, 6)));
}

TEST(RotatingFile, AnOversizedFileLeftBehindRotatesOnOpen) {
    const fs::path path = morvellan_test::test_dir() / "imports.log";
    const std::string old(30, 'x');
    std::ofstream(path) << old << '\n';
    RotatingFile file(path, 20);
    file.append("new");
    file.flush();
    EXPECT_EQ(read(path), "new\n");
    const std::string copy = read(numbered_copy(path, 1));
    EXPECT_EQ(copy.size(), 31u);
    EXPECT_EQ(copy.substr(0, 30), old);
}

TEST(RotatingFile, UnopenableFileDropsLinesUntilItOpens) {
    const fs::path dir = morvellan_test::test_dir() / "blocked";
    std::ofstream(dir) << "a file where the folder should be";
    RotatingFile file(dir / "agents.log");
    file.append("lost");
    file.flush();
    fs::remove(dir);
    file.append("kept");
    file.flush();
    EXPECT_EQ(read(dir / "agents.log"), "kept\n");
}

}  // namespace
