#include "orchestration/changes/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/os_error.h"
#include "workspace/git.h"
#include "workspace/git/git_fixture.h"

namespace morvellan_server::orchestration::changes::checkpoint {
namespace {

namespace fs = std::filesystem;
using morvellan_test::GitFixture;
using morvellan_test::GitRun;
using morvellan_test::lines_of;
using morvellan_test::LogCapture;
using morvellan_test::read_file;
using morvellan_test::test_dir;
using morvellan_test::test_git;
using morvellan_test::write_file;

class CheckpointRunner : public GitFixture {};

TEST_F(CheckpointRunner, OwnIndexLiteralPathsAndTexts) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    write_file(top / "*", "star\n");
    const fs::path index = top / ".git" / "own-index";
    MV_ASSERT_OK(run_git(top, index, {"read-tree", "HEAD"}));
    MV_ASSERT_OK(run_git(top, index, {"add", "--", "*"}));
    // The own index holds the new file; the repository's index does not, and "*" named one file.
    EXPECT_EQ(lines_of(run_git(top, index, {"ls-files"})->out), (std::vector<std::string>{"*", "a.txt", "b.txt"}));
    EXPECT_EQ(lines_of(git_ok(top, {"ls-files"})), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(git_output(top, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or(""), "main");
    EXPECT_EQ(git_output(top, {"cat-file", "-e", "HEAD:nope"}).error(),
              "git cat-file -e HEAD:nope: fatal: path 'nope' does not exist in 'HEAD'");
    auto fed = run_git(top, std::nullopt, {"hash-object", "--stdin"}, "star\n");
    MV_ASSERT_OK(fed);
    EXPECT_EQ(fed->out, git_ok(top, {"hash-object", "--", "*"}));
    EXPECT_EQ(run_git(test_dir() / "missing-folder", std::nullopt, {"status"}).error().rfind("Failed to run git: ", 0),
              0u);
}

class WorkspaceBuilders : public GitFixture {};

// 5,000 paths, far more than a pipe holds either way: the answers come one a line, in step.
TEST_F(WorkspaceBuilders, FedToRealGit) {
    std::map<std::string, std::string> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 5000; ++i) {
        const std::string path = "deep/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".txt";
        files[path] = std::to_string(i) + "\n";
        paths.push_back(path);
    }
    const fs::path top = repo("top", files);
    paths.push_back("missing.txt");
    const std::string tree = git_ok(top, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    const std::string input = workspace::git::batch_check_input(paths, tree, "");
    ASSERT_GT(input.size(), 200'000u);
    auto checked = run_git(top, std::nullopt, {"cat-file", "--batch-check=%(objectname)"}, input);
    MV_ASSERT_OK(checked);
    const std::vector<std::string> answers = lines_of(checked->out);
    ASSERT_EQ(answers.size(), paths.size() * 2);
    auto hashed =
        run_git(top, std::nullopt, {"hash-object", "--stdin-paths"}, workspace::git::joined_path_lines(top, paths));
    EXPECT_EQ(hashed.error().rfind("git hash-object --stdin-paths: fatal: could not open", 0), 0u) << hashed.error();
    paths.pop_back();
    hashed =
        run_git(top, std::nullopt, {"hash-object", "--stdin-paths"}, workspace::git::joined_path_lines(top, paths));
    MV_ASSERT_OK(hashed);
    const std::vector<std::string> ids = lines_of(hashed->out);
    ASSERT_EQ(ids.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); i += 499) {
        const std::string blob = git_ok(top, {"rev-parse", "HEAD:" + paths[i]}).substr(0, 40);
        EXPECT_EQ(answers[2 * i], blob) << paths[i];
        EXPECT_EQ(answers[2 * i + 1], blob) << paths[i];
        EXPECT_EQ(ids[i], blob) << paths[i];
    }
    EXPECT_EQ(answers[2 * 5000], tree + ":missing.txt missing");
    EXPECT_EQ(answers[2 * 5000 + 1], "HEAD:missing.txt missing");
}

// The files git keeps in the folder's git folder whose name says they are a snapshot's index.
std::vector<std::string> left_indexes(const fs::path& git_dir) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(git_dir))
        if (entry.path().filename().string().starts_with("morvellan-index-")) left.push_back(entry.path().string());
    return left;
}

class CheckpointSnapshot : public GitFixture {
public:
    std::vector<std::string> tree_paths(const fs::path& top, const std::string& tree) {
        return lines_of(git_ok(top, {"ls-tree", "-r", "--name-only", tree}));
    }
};

TEST_F(CheckpointSnapshot, OutsideARepositoryNothingAndNoWord) {
    const fs::path plain = test_dir() / "plain";
    fs::create_directories(plain);
    write_file(plain / "f.txt", "f\n");
    LogCapture logs;
    take_checkpoint(plain, "chat", "m1");
    EXPECT_FALSE(snapshot_turn_end(plain, "chat", "m1", {"r1"}));
    EXPECT_EQ(list_checkpoints(plain, "chat"), std::vector<std::string>{});
    EXPECT_EQ(restore_files(plain, "chat", "m1").error(), kNoCheckpoint);
    EXPECT_EQ(logs.text().find(kLogTarget), std::string::npos) << logs.text();
}

TEST_F(CheckpointSnapshot, NoCommitNoIndexUntrackedInIgnoredOut) {
    const fs::path top = repo("fresh", {});
    ASSERT_FALSE(fs::exists(top / ".git" / "index"));
    write_file(top / ".gitignore", "*.log\n");
    write_file(top / "new.txt", "new\n");
    write_file(top / "deep" / "noise.log", "ignored\n");
    MV_ASSERT_OK_AND_ASSIGN(const std::string tree, snapshot_worktree(top));
    EXPECT_EQ(tree_paths(top, tree), (std::vector<std::string>{".gitignore", "new.txt"}));
    EXPECT_FALSE(fs::exists(top / ".git" / "index"));
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
}

TEST_F(CheckpointSnapshot, RealIndexByteIdenticalAndTwoRepliesOneTree) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    write_file(top / "a.txt", "staged\n");
    git_ok(top, {"add", "a.txt"});
    write_file(top / "a.txt", "staged and then more\n");
    write_file(top / "b.txt", "unstaged\n");
    const std::string index_bytes = read_file(top / ".git" / "index");
    const std::string status = git_ok(top, {"status", "--porcelain"});
    take_checkpoint(top, "chat", "m1");
    write_file(top / "c.txt", "c\n");
    auto trees = snapshot_turn_end(top, "chat", "m1", {"r1", "r2"});
    ASSERT_TRUE(trees);
    EXPECT_EQ(trees->before, git_ok(top, {"rev-parse", "refs/morvellan/checkpoints/chat/m1"}).substr(0, 40));
    EXPECT_EQ(git_ok(top, {"cat-file", "-t", trees->before}), "tree\n");
    EXPECT_EQ(git_ok(top, {"cat-file", "-p", trees->before + ":a.txt"}), "staged and then more\n");
    EXPECT_EQ(tree_paths(top, trees->after), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    for (const char* reply : {"r1", "r2"})
        EXPECT_EQ(git_ok(top, {"rev-parse", std::string("refs/morvellan/turn-ends/chat/") + reply}).substr(0, 40),
                  trees->after);
    EXPECT_EQ(read_file(top / ".git" / "index"), index_bytes);
    EXPECT_EQ(git_ok(top, {"status", "--porcelain"}), status + "?? c.txt\n");
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
    // A start message without a checkpoint: no trees and no turn-end ref.
    EXPECT_FALSE(snapshot_turn_end(top, "chat", "m2", {"r3"}));
    EXPECT_NE(test_git(top, {"rev-parse", "--verify", "-q", "refs/morvellan/turn-ends/chat/r3"}).code, 0);
}

// An edit of the same size in the second the index was written matches the entry's stat; only the
// index's own time tells git to read the file. Times are set so the race happens every run.
TEST_F(CheckpointSnapshot, ASameSizeEditInTheIndexsOwnSecondIsSeen) {
    const fs::path top = repo("top", {{"a.txt", "first\n"}});
    git_ok(top, {"config", "core.trustctime", "false"});
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(top / "a.txt", then);
    git_ok(top, {"add", "a.txt"});
    take_checkpoint(top, "chat", "m1");
    write_file(top / "a.txt", "agent\n");
    fs::last_write_time(top / "a.txt", then);
    // Git itself would read the file again (and a status would mark the entry so); a copy of the
    // index stamped now would not.
    fs::last_write_time(top / ".git" / "index", then);
    auto trees = snapshot_turn_end(top, "chat", "m1", {"r1"});
    ASSERT_TRUE(trees);
    EXPECT_EQ(git_ok(top, {"cat-file", "-p", trees->after + ":a.txt"}), "agent\n");
    fs::last_write_time(top / ".git" / "index", then);
    MV_ASSERT_OK(restore_files(top, "chat", "m1"));
    EXPECT_EQ(read_file(top / "a.txt"), "first\n");
}

TEST_F(CheckpointSnapshot, CorruptIndexWarnsAndLeavesNoCopy) {
    const fs::path top = repo("top");
    take_checkpoint(top, "chat", "m1");
    write_file(top / ".git" / "index", "DIRC but not an index at all");
    LogCapture logs;
    EXPECT_FALSE(snapshot_worktree(top));
    take_checkpoint(top, "chat", "m2");
    EXPECT_FALSE(snapshot_turn_end(top, "chat", "m1", {"r1"}));
    const std::string text = logs.text();
    EXPECT_NE(text.find("[warning] " + std::string(kLogTarget) + ": failed to take a checkpoint: git add -A: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(kLogTarget) + ": failed to snapshot a turn's end: git add -A: "), std::string::npos)
        << text;
    EXPECT_EQ(list_checkpoints(top, "chat"), std::vector<std::string>{"m1"});
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
}

// A linked worktree's git folder is named by an absolute path, here through a folder whose name is
// not UTF-8: the snapshot's index must sit in that very folder.
TEST_F(CheckpointSnapshot, LinkedWorktreeUnderANameThatIsNotUtf8) {
    const fs::path primary = repo("main-\xff", {{"a.txt", "a\n"}});
    const fs::path linked = test_dir() / "linked";
    git_ok(primary, {"worktree", "add", "-q", linked.string()});
    const fs::path git_dir = primary / ".git" / "worktrees" / "linked";
    const std::string index_bytes = read_file(git_dir / "index");
    write_file(linked / "new.txt", "new\n");
    LogCapture logs;
    take_checkpoint(linked, "chat", "m1");
    EXPECT_EQ(logs.text().find(kLogTarget), std::string::npos) << logs.text();
    ASSERT_EQ(list_checkpoints(linked, "chat"), std::vector<std::string>{"m1"});
    EXPECT_EQ(tree_paths(linked, "refs/morvellan/checkpoints/chat/m1"), (std::vector<std::string>{"a.txt", "new.txt"}));
    write_file(linked / "a.txt", "agent\n");
    MV_ASSERT_OK(restore_files(linked, "chat", "m1"));
    EXPECT_EQ(read_file(linked / "a.txt"), "a\n");
    EXPECT_EQ(read_file(git_dir / "index"), index_bytes);
    EXPECT_EQ(left_indexes(git_dir), std::vector<std::string>{});
}

class CheckpointRefs : public GitFixture {};

TEST_F(CheckpointRefs, TreesSurviveGcAndFsckIsClean) {
    const fs::path top = repo("top");
    write_file(top / "loose.txt", "only in the snapshot\n");
    take_checkpoint(top, "chat", "m1");
    const std::string tree = git_ok(top, {"rev-parse", "refs/morvellan/checkpoints/chat/m1"}).substr(0, 40);
    fs::remove(top / "loose.txt");
    git_ok(top, {"gc", "-q", "--prune=now"});
    git_ok(top, {"fsck", "--no-progress"});
    EXPECT_EQ(git_ok(top, {"cat-file", "-p", tree + ":loose.txt"}), "only in the snapshot\n");
}

TEST_F(CheckpointRefs, IdsThatNameOneComponentOnly) {
    const fs::path top = repo("top");
    struct IdCase {
        std::string chat;
        std::string message;
        bool taken;
    };
    const std::vector<IdCase> cases = {
        {"a/b", "m", false},   {"x y", "m", false},     {"..", "m", false},    {"-x", "m", true},
        {"é", "m", true},      {"ok", "", false},       {"", "m", false},      {"ok", "a..b", false},
        {"ok", ".h", false},   {"ok", "m.lock", false}, {"ok", "m.", false},   {"ok", "@", false},
        {"ok", "a@{1", false}, {"ok", "t\tab", false},  {"ok", "a\\b", false}, {"ok", "q?", false},
        {"ok", "s*", false},   {"ok", "b[", false},     {"ok", "c:", false},   {"ok", "t~", false},
        {"ok", "h^", false},   {"ok", "\x7f", false},   {"ok", "\xff", true},  {"ok", "@x", true},
        {"ok", "-m", true},
    };
    for (const IdCase& c : cases) {
        LogCapture logs;
        take_checkpoint(top, c.chat, c.message);
        const bool warned = logs.text().find("failed to take a checkpoint: ") != std::string::npos;
        EXPECT_EQ(warned, !c.taken) << c.chat << " " << c.message << ": " << logs.text();
        EXPECT_EQ(is_ref_component(c.chat) && is_ref_component(c.message), c.taken) << c.chat << " " << c.message;
        const std::vector<std::string> listed = list_checkpoints(top, c.chat);
        if (c.taken) {
            EXPECT_NE(std::find(listed.begin(), listed.end(), c.message), listed.end()) << c.chat << " " << c.message;
        } else if (c.chat != "ok") {
            EXPECT_EQ(listed, std::vector<std::string>{}) << c.chat;
        }
        if (!c.taken) {
            EXPECT_EQ(restore_files(top, c.chat, c.message).error(), kNoCheckpoint);
        }
    }
    // Only the ids git took made refs; git itself agrees they are sound.
    EXPECT_EQ(lines_of(git_ok(top, {"for-each-ref", "--format=%(refname)", "refs/morvellan/"})),
              (std::vector<std::string>{"refs/morvellan/checkpoints/-x/m", "refs/morvellan/checkpoints/ok/-m",
                                        "refs/morvellan/checkpoints/ok/@x", "refs/morvellan/checkpoints/ok/\xff",
                                        "refs/morvellan/checkpoints/é/m"}));
}

TEST_F(CheckpointRefs, ChatNeverReachesAnotherChatsRefs) {
    const fs::path top = repo("top");
    take_checkpoint(top, "a", "m1");
    const std::string tree = git_ok(top, {"rev-parse", "refs/morvellan/checkpoints/a/m1"}).substr(0, 40);
    // Refs some other program left under a deeper name.
    git_ok(top, {"update-ref", "refs/morvellan/checkpoints/a/b/m", tree});
    git_ok(top, {"update-ref", "refs/morvellan/turn-ends/a/b/r", tree});
    EXPECT_EQ(list_checkpoints(top, "a"), std::vector<std::string>{"m1"});
    delete_refs(top, "a");
    EXPECT_EQ(lines_of(git_ok(top, {"for-each-ref", "--format=%(refname)", "refs/morvellan/"})),
              (std::vector<std::string>{"refs/morvellan/checkpoints/a/b/m", "refs/morvellan/turn-ends/a/b/r"}));
}

TEST_F(CheckpointRefs, DeletingAChatTakesTurnEndsWithoutCheckpoints) {
    const fs::path top = repo("top");
    take_checkpoint(top, "chat", "u1");
    ASSERT_TRUE(snapshot_turn_end(top, "chat", "u1", {"r1", "r2"}));
    take_checkpoint(top, "chat", "u2");
    ASSERT_TRUE(snapshot_turn_end(top, "chat", "u2", {"r3"}));
    take_checkpoint(top, "other", "u1");
    const std::string tree = git_ok(top, {"rev-parse", "refs/morvellan/checkpoints/chat/u1"}).substr(0, 40);
    git_ok(top, {"update-ref", "refs/morvellan/turn-ends/chat/orphan", tree});
    EXPECT_EQ(list_checkpoints(top, "chat"), (std::vector<std::string>{"u1", "u2"}));
    // A list removes whichever kind of ref each id has.
    delete_refs(top, "chat", std::vector<std::string>{"u2", "r3"});
    EXPECT_EQ(list_checkpoints(top, "chat"), std::vector<std::string>{"u1"});
    delete_refs(top, "chat");
    EXPECT_EQ(lines_of(git_ok(top, {"for-each-ref", "--format=%(refname)", "refs/morvellan/"})),
              std::vector<std::string>{"refs/morvellan/checkpoints/other/u1"});
}

// A git killed during `update-ref` leaves the ref's lock behind; the program's next update of
// that ref still lands, while a lock of the user's own refs stays.
TEST_F(CheckpointRefs, AStaleLockOfTheProgramsOwnRefIsCleared) {
    const fs::path top = repo("top");
    take_checkpoint(top, "chat", "m1");
    const std::string head = git_ok(top, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    auto stale = [&](const std::string& ref) {
        fs::create_directories((top / ".git" / ref).parent_path());
        write_file(top / ".git" / (ref + ".lock"), "");
    };
    for (const char* ref : {"refs/morvellan/checkpoints/chat/m1", "refs/morvellan/checkpoints/chat/m2",
                            "refs/morvellan/turn-ends/chat/r1", "refs/heads/user"})
        stale(ref);
    write_file(top / "a.txt", "changed\n");
    LogCapture log;
    take_checkpoint(top, "chat", "m1");
    take_checkpoint(top, "chat", "m2");
    const auto trees = snapshot_turn_end(top, "chat", "m2", {"r1"});
    ASSERT_TRUE(trees);
    EXPECT_EQ(log.text(), "");
    EXPECT_NE(trees->after, head);
    for (const char* ref : {"refs/morvellan/checkpoints/chat/m1", "refs/morvellan/checkpoints/chat/m2",
                            "refs/morvellan/turn-ends/chat/r1"})
        EXPECT_EQ(git_ok(top, {"rev-parse", ref}).substr(0, 40), trees->after) << ref;
    stale("refs/morvellan/checkpoints/chat/m1");
    delete_refs(top, "chat");
    EXPECT_EQ(git_ok(top, {"for-each-ref", "--format=%(refname)", "refs/morvellan/"}), "");
    EXPECT_TRUE(fs::exists(top / ".git" / "refs/heads/user.lock"));
}

// The working files of a folder with their bytes (links as "-> target"), the git folder left out.
std::map<std::string, std::string> work_files(const fs::path& top) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(top).string();
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink()) {
            files[name] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            files[name] = read_file(it->path());
        }
    }
    return files;
}

class CheckpointRestore : public GitFixture {};

TEST_F(CheckpointRestore, EveryKindOfChangeGoesBack) {
    const std::string binary("\x00\x01\xff\x89PNG\r\n", 8);
    const fs::path top = repo("top", {{"keep.txt", "keep\n"},
                                      {"mod.txt", "old\n"},
                                      {"del.txt", "deleted later\n"},
                                      {"old-name.txt", "moved later\n"},
                                      {"bin.dat", binary},
                                      {"-x", "dash\n"},
                                      {":(glob)*", "magic\n"},
                                      {"dir/f.txt", "in the folder\n"},
                                      {"plain", "a file\n"},
                                      {".gitignore", "*.log\n"}});
    write_file(top / "ignored.log", "before\n");
    write_file(top / "untracked-then.txt", "untracked at the checkpoint\n");
    const fs::path origin = repo("sub-origin", {{"s.txt", "sub\n"}});
    const fs::path outside = test_dir() / "outside";
    write_file(outside / "f.txt", "outside target\n");
    const std::map<std::string, std::string> at_checkpoint = work_files(top);
    take_checkpoint(top, "chat", "m1");
    const std::string head = git_ok(top, {"rev-parse", "HEAD"});

    write_file(top / "new.txt", "created\n");
    write_file(top / "\xff-created", "not utf-8\n");
    write_file(top / "mod.txt", "new\n");
    fs::remove(top / "del.txt");
    fs::rename(top / "old-name.txt", top / "new-name.txt");
    write_file(top / "bin.dat", std::string("\x00\x02", 2));
    write_file(top / "-x", "changed\n");
    write_file(top / ":(glob)*", "changed\n");
    fs::remove_all(top / "dir");
    fs::create_directory_symlink(outside, top / "dir");
    fs::remove(top / "plain");
    write_file(top / "plain" / "inner.txt", "a folder now\n");
    write_file(top / "ignored.log", "after\n");
    write_file(top / "untracked-then.txt", "changed too\n");
    const GitRun added =
        test_git(top, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.string(), "sub"});
    ASSERT_EQ(added.code, 0) << added.err;
    // The submodule's own addition staged it: the index is the user's from here on.
    const std::vector<std::string> index_now = index_lines(top);

    MV_ASSERT_OK(restore_files(top, "chat", "m1"));
    std::map<std::string, std::string> expected = at_checkpoint;
    expected["ignored.log"] = "after\n";
    expected["sub/s.txt"] = "sub\n";
    std::map<std::string, std::string> now = work_files(top);
    now.erase("sub/.git");
    EXPECT_EQ(now, expected);
    EXPECT_FALSE(fs::is_symlink(top / "dir"));
    EXPECT_EQ(read_file(outside / "f.txt"), "outside target\n");
    EXPECT_EQ(git_ok(top, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(index_lines(top), index_now);
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
    // Nothing left to put back: a second restore changes nothing.
    MV_ASSERT_OK(restore_files(top, "chat", "m1"));
    now = work_files(top);
    now.erase("sub/.git");
    EXPECT_EQ(now, expected);
}

// Git would remove the whole folder to write the checkpoint's file: while it holds an ignored file
// or a repository of its own the restore is refused and changes nothing.
TEST_F(CheckpointRestore, AFolderOverACheckpointFileKeepsWhatGitDoesNotHold) {
    const fs::path top = repo("top", {{"f", "a file\n"}, {"a.txt", "a\n"}, {".gitignore", "*.log\n"}});
    take_checkpoint(top, "chat", "m1");
    write_file(top / "a.txt", "changed\n");
    write_file(top / "new.txt", "new\n");
    fs::remove(top / "f");
    write_file(top / "f" / "t.txt", "tracked\n");
    write_file(top / "f" / "x.log", "ignored\n");
    git_ok(top, {"init", "-q", "-b", "main", "f/nested"});
    write_file(top / "f" / "nested" / "n.txt", "nested\n");
    commit_all(top / "f" / "nested");
    const auto nested_git = morvellan_test::tree_bytes(top / "f" / "nested" / ".git");
    // Each alone keeps the folder.
    for (const char* gone : {"", "f/x.log"}) {
        if (*gone != '\0') fs::remove(top / gone);
        const auto files = work_files(top);
        const Status restored = restore_files(top, "chat", "m1");
        ASSERT_FALSE(restored);
        EXPECT_EQ(restored.error().rfind((top / "f").string() + ": ", 0), 0u) << restored.error();
        EXPECT_EQ(work_files(top), files);
        EXPECT_EQ(morvellan_test::tree_bytes(top / "f" / "nested" / ".git"), nested_git);
    }
    // Holding only what the checkpoint lacks, the folder goes.
    fs::remove_all(top / "f" / "nested");
    MV_ASSERT_OK(restore_files(top, "chat", "m1"));
    EXPECT_EQ(work_files(top),
              (std::map<std::string, std::string>{{"f", "a file\n"}, {"a.txt", "a\n"}, {".gitignore", "*.log\n"}}));
}

TEST_F(CheckpointRestore, IndexAndHeadStayWithoutSubmodule) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    write_file(top / "a.txt", "staged\n");
    git_ok(top, {"add", "a.txt"});
    take_checkpoint(top, "chat", "m1");
    const std::string index_bytes = read_file(top / ".git" / "index");
    const std::string head = git_ok(top, {"rev-parse", "HEAD"});
    write_file(top / "a.txt", "agent\n");
    write_file(top / "c.txt", "agent\n");
    fs::remove(top / "b.txt");
    MV_ASSERT_OK(restore_files(top, "chat", "m1"));
    EXPECT_EQ(work_files(top), (std::map<std::string, std::string>{{"a.txt", "staged\n"}, {"b.txt", "b\n"}}));
    EXPECT_EQ(read_file(top / ".git" / "index"), index_bytes);
    EXPECT_EQ(git_ok(top, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git_ok(top, {"status", "--porcelain"}), "M  a.txt\n");
}

TEST_F(CheckpointRestore, SubfolderProjectLeavesTheRestAlone) {
    const fs::path top = repo("top", {{"proj/a.txt", "a\n"}, {"outside.txt", "o\n"}});
    const fs::path project = top / "proj";
    take_checkpoint(project, "chat", "m1");
    ASSERT_EQ(list_checkpoints(project, "chat"), std::vector<std::string>{"m1"});
    write_file(project / "a.txt", "agent\n");
    write_file(project / "new.txt", "agent\n");
    write_file(top / "outside.txt", "user\n");
    write_file(top / "top-new.txt", "user\n");
    ASSERT_TRUE(snapshot_turn_end(project, "chat", "m1", {"r1"}));
    MV_ASSERT_OK(restore_files(project, "chat", "m1"));
    EXPECT_EQ(work_files(top), (std::map<std::string, std::string>{
                                   {"proj/a.txt", "a\n"}, {"outside.txt", "user\n"}, {"top-new.txt", "user\n"}}));
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
}

// Kills this process's git children at random moments while it lives, counting the kills.
class GitKiller {
public:
    GitKiller() : worker_([this] { run(); }) {}
    ~GitKiller() {
        stop_ = true;
        worker_.join();
    }
    int kills() const { return kills_; }

private:
    void run() {
        std::mt19937 random(82);
        const std::string parent = std::to_string(::getpid());
        while (!stop_) {
            for (const auto& entry : fs::directory_iterator("/proc")) {
                const std::string pid = entry.path().filename().string();
                if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream stat(entry.path() / "stat");
                std::string line;
                std::getline(stat, line);
                // "pid (comm) state ppid ..."
                const auto close = line.rfind(')');
                if (close == std::string::npos || line.find("(git)") == std::string::npos) continue;
                std::istringstream rest(line.substr(close + 2));
                std::string state, ppid;
                rest >> state >> ppid;
                if (ppid != parent) continue;
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
                if (::kill(std::stoi(pid), SIGKILL) == 0) ++kills_;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<int> kills_{0};
    std::thread worker_;
};

// Rewrites a file to half its size whenever another process opens it, before that process reads:
// git's `add` has taken the file's size by then, so its read comes up short. Only the first
// `shrinks` opens are met so; the rest find the file as it was left. Fanotify's permission events hold the
// opener until the rewrite is done; they need CAP_SYS_ADMIN (`unavailable` says why not).
class ShrinkOnOpen {
public:
    ShrinkOnOpen(const fs::path& file, int shrinks) : shrinks_left_(shrinks) {
        group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        writer_ = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        if (group_ < 0 || writer_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
            ::fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            unavailable_ = "fanotify permission events: " + system::os_error_text(errno);
            return;
        }
        worker_ = std::thread([this] { run(); });
    }
    ~ShrinkOnOpen() {
        if (worker_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            worker_.join();
        }
        for (int fd : {group_, writer_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    const std::string& unavailable() const { return unavailable_; }
    // The opens by other processes so far, and what the file holds after the last shrink.
    int opens() const { return opens_; }
    std::string last_text() const {
        std::lock_guard lock(text_lock_);
        return text_;
    }

private:
    void run() {
        for (;;) {
            pollfd waits[2] = {{group_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            if (waits[1].revents != 0) return;
            if ((waits[0].revents & POLLIN) == 0) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            ssize_t got = ::read(group_, buffer, sizeof buffer);
            for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); got > 0 && FAN_EVENT_OK(event, got);
                 event = FAN_EVENT_NEXT(event, got)) {
                if (event->pid != ::getpid()) {
                    ++opens_;
                    struct stat now {};
                    if (shrinks_left_ > 0 && ::fstat(writer_, &now) == 0 && now.st_size > 1) {
                        --shrinks_left_;
                        std::lock_guard lock(text_lock_);
                        text_.assign(static_cast<std::size_t>(now.st_size / 2), static_cast<char>('a' + opens_ % 26));
                        (void)!::pwrite(writer_, text_.data(), text_.size(), 0);
                        (void)!::ftruncate(writer_, static_cast<off_t>(text_.size()));
                    }
                }
                const fanotify_response allow{event->fd, FAN_ALLOW};
                (void)!::write(group_, &allow, sizeof allow);
                if (event->fd >= 0) ::close(event->fd);
            }
        }
    }
    int shrinks_left_;
    int group_ = -1;
    int writer_ = -1;
    int stop_[2] = {-1, -1};
    std::string unavailable_;
    std::atomic<int> opens_{0};
    mutable std::mutex text_lock_;
    std::string text_;
    std::thread worker_;
};

class CheckpointHostile : public GitFixture {};

// A file that changes while git reads it fails git's whole add: the snapshot adds again, and
// gives the failure only when the file keeps changing.
TEST_F(CheckpointHostile, AFileChangingAsGitReadsItIsReadAgain) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}});
    const fs::path file = top / "user.txt";
    write_file(file, std::string(4096, 'u'));
    {
        ShrinkOnOpen shrinker(file, 1);
        if (!shrinker.unavailable().empty()) GTEST_SKIP() << shrinker.unavailable();
        LogCapture logs;
        take_checkpoint(top, "chat", "m0");
        EXPECT_EQ(logs.text().find(kLogTarget), std::string::npos) << logs.text();
        EXPECT_EQ(git_ok(top, {"cat-file", "blob", "refs/morvellan/checkpoints/chat/m0:user.txt"}),
                  shrinker.last_text());
    }
    {
        ShrinkOnOpen shrinker(file, 1);
        LogCapture logs;
        const auto turn = snapshot_turn_end(top, "chat", "m0", {"r0"});
        ASSERT_TRUE(turn) << logs.text();
        EXPECT_EQ(git_ok(top, {"cat-file", "blob", turn->after + ":user.txt"}), shrinker.last_text());
    }
    {
        ShrinkOnOpen shrinker(file, 100);
        LogCapture logs;
        EXPECT_FALSE(snapshot_turn_end(top, "chat", "m0", {"r1"}));
        // Each add opened the file once, and none got as far as a tree.
        EXPECT_EQ(shrinker.opens(), 4);
        EXPECT_NE(logs.text().find("failed to snapshot a turn's end: git add -A: error: short read while indexing "
                                   "user.txt"),
                  std::string::npos)
            << logs.text();
    }
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
}

TEST_F(CheckpointHostile, GitKilledAtRandomMoments) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 300; ++i) files["f/" + std::to_string(i) + ".txt"] = std::to_string(i) + "\n";
    const fs::path top = repo("top", files);
    take_checkpoint(top, "chat", "m0");
    const std::string first = git_ok(top, {"rev-parse", "refs/morvellan/checkpoints/chat/m0"}).substr(0, 40);
    const std::string index_bytes = read_file(top / ".git" / "index");
    std::vector<std::string> outcomes;
    {
        GitKiller killer;
        LogCapture quiet;
        for (int round = 0; round < 20; ++round) {
            write_file(top / "f" / (std::to_string(round) + ".txt"), "round " + std::to_string(round) + "\n");
            write_file(top / ("new-" + std::to_string(round)), "new\n");
            take_checkpoint(top, "chat", "m" + std::to_string(1 + round % 3));
            outcomes.push_back(restore_files(top, "chat", "m0") ? "restored" : "failed");
        }
        EXPECT_GT(killer.kills(), 0);
    }
    // Whatever was killed, the repository is whole: the index as it was, each ref old or a tree,
    // nothing of a snapshot left, and git finds no fault.
    EXPECT_EQ(read_file(top / ".git" / "index"), index_bytes);
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
    EXPECT_EQ(git_ok(top, {"rev-parse", "refs/morvellan/checkpoints/chat/m0"}).substr(0, 40).size(), 40u);
    for (const std::string& ref : lines_of(git_ok(top, {"for-each-ref", "--format=%(refname)", "refs/morvellan/"})))
        EXPECT_EQ(git_ok(top, {"cat-file", "-t", ref}), "tree\n") << ref;
    git_ok(top, {"fsck", "--no-progress", "--strict"});
    // Undisturbed, a restore to the first checkpoint gives back its files.
    MV_ASSERT_OK(restore_files(top, "chat", "m0"));
    EXPECT_EQ(git_ok(top, {"rev-parse", "refs/morvellan/checkpoints/chat/m0"}).substr(0, 40), first);
    EXPECT_EQ(work_files(top), files);
}

TEST_F(CheckpointHostile, TwoChatsSnapshotWhileTheUserCommits) {
    const fs::path top = repo("top", {{"a.txt", "a\n"}});
    std::atomic<bool> done{false};
    std::vector<std::string> user_errors;
    std::thread user([&] {
        for (int i = 0; i < 30; ++i) {
            write_file(top / ("user-" + std::to_string(i % 5)), std::to_string(i) + "\n");
            const GitRun add = test_git(top, {"add", "-A"});
            const GitRun commit = test_git(top, {"commit", "-q", "-m", std::to_string(i)});
            if (add.code != 0) user_errors.push_back(add.err);
            if (commit.code != 0) user_errors.push_back(commit.err);
        }
        done = true;
    });
    LogCapture logs;
    std::vector<std::thread> chats;
    std::atomic<int> snapshots{0};
    for (const char* chat : {"one", "two"}) {
        chats.emplace_back([&, chat] {
            for (int i = 0; !done || i < 5; ++i) {
                take_checkpoint(top, chat, "m" + std::to_string(i % 4));
                if (snapshot_turn_end(top, chat, "m" + std::to_string(i % 4), {"r" + std::to_string(i % 4)}))
                    ++snapshots;
            }
        });
    }
    user.join();
    for (auto& t : chats) t.join();
    EXPECT_EQ(user_errors, std::vector<std::string>{});
    EXPECT_EQ(logs.text().find(kLogTarget), std::string::npos) << logs.text();
    EXPECT_GE(snapshots.load(), 10);
    EXPECT_EQ(git_ok(top, {"rev-list", "--count", "HEAD"}), "31\n");
    EXPECT_EQ(left_indexes(top / ".git"), std::vector<std::string>{});
    git_ok(top, {"fsck", "--no-progress"});
}

}  // namespace
}  // namespace morvellan_server::orchestration::changes::checkpoint
