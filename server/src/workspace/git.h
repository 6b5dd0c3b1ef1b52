// Git in a project's working tree: the runner every workspace query uses, the branch, the file
// list, the working-tree changes with their line counts, and accepting, reverting and diffing one
// file. Git runs as the outside program, waited for on the calling thread, never retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "result.h"
#include "system/process/child.h"
#include "system/process/command.h"

namespace morvellan_server::workspace::git {

// One changed path of the working tree; the path is relative to the project folder, "/" separated.
struct GitFileChange {
    std::string path;
    std::string status;  // "untracked", "added", "deleted", "renamed" or "modified"
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    bool staged = false;  // the index side of the entry records a change
    bool operator==(const GitFileChange&) const = default;
};
MV_JSON_RECORD(GitFileChange);

// The "project-changed" payload: a settled batch of changed paths with the branch and the changes
// (none when the listing failed).
struct ProjectChanges {
    std::string projectId;
    std::vector<std::string> paths;
    std::optional<std::string> branch;
    std::optional<std::vector<GitFileChange>> changes;
    bool operator==(const ProjectChanges&) const = default;
};
MV_JSON_RECORD(ProjectChanges);

enum class FileChangeState : std::uint8_t { Uncommitted, Committed, Reverted, Deleted, Unchanged };
MV_JSON_ENUM(FileChangeState);

// One file of a turn in the turn-changes view.
struct TurnFileChange {
    std::string path;
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
    FileChangeState state = FileChangeState::Unchanged;
    bool operator==(const TurnFileChange&) const = default;
};
MV_JSON_RECORD(TurnFileChange);

// Git with `args` in `folder`, both outputs piped and no input. What git itself clears when it
// enters another repository (`git rev-parse --local-env-vars`) is removed from its environment, so
// it cannot work on another repository than the project's, and every pathspec is a literal path.
// Nothing the configuration names as a program runs: no fsmonitor, hook, pager, credential helper
// or askpass program, no external diff or textconv, and every configured filter driver is off, so
// files go in and come out as their bytes on disk.
system::process::Command git_command(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The names of the filter drivers git's configuration in `folder` defines (a clean, smudge or
// process command), read once through git and kept until a configuration file it read, an
// included file or HEAD changes; none when git cannot tell.
std::vector<std::string> configured_filters(const std::filesystem::path& folder);

struct GitOutput {
    system::process::ExitStatus status;
    std::string out;  // bytes as git wrote them
    std::string err;
};

// Git with `args` in `folder`: no input, both outputs captured, waited for without a deadline.
// Optional locks are off and every pathspec is a literal path. The error is the start's own text.
Result<GitOutput> git_process(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The same, a start failure as "Failed to run git: <cause>".
Result<GitOutput> capture_git(const std::filesystem::path& folder, const std::vector<std::string>& args);
// Standard output as text (not trimmed); a failed exit is "git <args>: <standard error trimmed>".
Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);
// `run_git` that ends git's tree at `deadline`, failing with "git <args>: took too long".
Result<std::string> run_git_until(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  std::chrono::steady_clock::time_point deadline);
// The same with the bytes as git wrote them, for paths, which need not be UTF-8.
Result<std::string> run_git_bytes(const std::filesystem::path& folder, const std::vector<std::string>& args);

// "git <args>: <standard error trimmed>", the text of a failed exit.
Error git_failure(const std::vector<std::string>& args, std::string_view err);

// Whether a start error says that no git program was found.
bool is_git_missing(const Error& start_error);

// `rev-parse --abbrev-ref HEAD` trimmed: "HEAD" when detached, none without commits or a repository.
std::optional<std::string> current_branch(const std::filesystem::path& folder);

// Tracked and untracked, not ignored, files relative to the project, in git's order, at most 5000.
// Outside a repository or without git: none.
Result<std::vector<std::string>> list_project_files(const std::filesystem::path& folder);

// The project's changed paths sorted by their bytes, with line counts. Outside a repository or
// without git: none. Untracked files are counted once per size and modification time.
Result<std::vector<GitFileChange>> project_changes(const std::filesystem::path& folder);

// The line count of an untracked entry, as the change list gives it: a link counts 1 (as git's
// numstat does), any other entry that is not a regular file 0, a file with a NUL byte 0, else its
// "\n" bytes plus one for an unended last line. Read in blocks, and only when the size or the
// modification time differs from the last count of that path.
std::uint32_t untracked_lines(const std::filesystem::path& file);

// Stages the file as `git add` does (also a deletion).
Status accept_file(const std::filesystem::path& folder, std::string_view path);
// Back to HEAD's version in the index and on disk; a file HEAD lacks leaves both. A file git's
// index lacks is deleted only when git lists it as untracked (never one it ignores, nor one of the
// git folder, a submodule or a nested repository).
Status revert_file(const std::filesystem::path& folder, std::string_view path);
// Both refuse a path whose `filter` attribute names a configured driver, changing nothing:
// "This file passes through git's filter NAME: accept or revert it with git".
// What revert answers for a path that is not its to delete.
inline constexpr std::string_view kInGitFolder = "This path is inside the repository's git folder: revert leaves it";
inline constexpr std::string_view kInOtherRepository =
    "This path belongs to another repository (a submodule or a nested repository): revert it there";
inline constexpr std::string_view kNotUntracked =
    "Git does not list this path as untracked (it may be ignored): "
    "revert leaves it";
// The file's diff against HEAD (staged then unstaged without commits), or against nothing when
// it is untracked.
Result<std::string> file_diff(const std::filesystem::path& folder, std::string_view path);

// The three file operations take only a non-empty relative path without NUL, "." or "..", whose
// folder resolves, at its nearest existing ancestor, inside the project's real folder; the last
// name is not followed (git works on a link itself). Else "Path is outside the project".
Status check_project_path(const std::filesystem::path& folder, std::string_view path);

// The canonical path of an existing entry inside the project's canonical folder.
Result<std::filesystem::path> resolve_inside_root(const std::filesystem::path& folder, std::string_view relative);

// For `cat-file --batch-check`: per path "<revision>:<prefix><path>" then "HEAD:<prefix><path>".
std::string batch_check_input(const std::vector<std::string>& paths, std::string_view revision,
                              std::string_view prefix);
// For `hash-object --stdin-paths`: per path the folder joined with it, one a line.
std::string joined_path_lines(const std::filesystem::path& folder, const std::vector<std::string>& paths);

}  // namespace morvellan_server::workspace::git
