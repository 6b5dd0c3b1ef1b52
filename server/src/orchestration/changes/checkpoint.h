// The turn snapshots: the work tree as a git tree through an index of their own, refs of the
// program's own at them (a checkpoint per user message, a turn-end per reply), and the rollback of
// the working files to a checkpoint. Git runs with an optional index file and input on stdin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "types/turn_usage.h"
#include "workspace/git.h"

namespace morvellan_server::orchestration::changes::checkpoint {

// Git with `args` in `folder`, pathspecs literal, `GIT_INDEX_FILE` set to `index_file` when given;
// `input` is fed while both outputs are read. Errors: "Failed to run git: <cause>", the write's own
// text, "git <args>: <standard error trimmed>".
Result<workspace::git::GitOutput> run_git(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& index_file,
                                          const std::vector<std::string>& args,
                                          std::optional<std::string_view> input = std::nullopt);

// Standard output as text, trimmed at both ends; no index file and no input.
Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

inline constexpr std::string_view kLogTarget = "morvellan_server::orchestration::changes::checkpoint";
inline constexpr std::string_view kCheckpointRefs = "refs/morvellan/checkpoints";
inline constexpr std::string_view kTurnEndRefs = "refs/morvellan/turn-ends";
inline constexpr std::string_view kNoCheckpoint = "This message has no checkpoint to restore";

// Whether a chat or message id can stand as one component of a ref name: git takes it, and it
// names no other chat's refs (no "/", so chat "a" never reaches the refs of chat "a/b").
bool is_ref_component(std::string_view id);
// "refs/morvellan/checkpoints/<chat>/<message>"; an error for an id that is not a ref component.
Result<std::string> checkpoint_ref(std::string_view chat_id, std::string_view message_id);
// "refs/morvellan/turn-ends/<chat>/<reply>", checked the same way.
Result<std::string> turn_end_ref(std::string_view chat_id, std::string_view reply_id);

// The whole work tree of the folder's repository as a tree id: untracked files in, ignored ones
// out, starting from a copy of the real index, which is left as it was. The copy
// ("morvellan-index-<uuid>" in the git folder) is gone afterwards, also on failure. An add that
// fails on a file changing while git reads it runs again, four runs at most.
Result<std::string> snapshot_worktree(const std::filesystem::path& folder);
// The program's ref updates (here, at a turn's end and in `delete_refs`) take turns under
// "morvellan-refs.lock" in the repository's common git folder, and remove a `<ref>.lock` a killed
// git left of the ref first.
// Points the message's checkpoint ref at a snapshot; outside a repository nothing happens, and
// any other failure is only logged ("failed to take a checkpoint: ...").
void take_checkpoint(const std::filesystem::path& folder, std::string_view chat_id, std::string_view message_id);
// The trees before (the start message's checkpoint) and after the turn, with a turn-end ref per
// reply at the latter; none when the start has no checkpoint or the snapshot fails (logged).
std::optional<types::TurnTrees> snapshot_turn_end(const std::filesystem::path& folder, std::string_view chat_id,
                                                  std::string_view start_message_id,
                                                  const std::vector<std::string>& reply_ids);
// The message ids of the chat that have a checkpoint ref, in ref-name order; empty on any error.
std::vector<std::string> list_checkpoints(const std::filesystem::path& folder, std::string_view chat_id);
// Deletes the checkpoint and turn-end refs of the ids; with no list, every such ref of the chat
// (turn-ends without a checkpoint too). Errors are ignored.
void delete_refs(const std::filesystem::path& folder, std::string_view chat_id,
                 const std::optional<std::vector<std::string>>& message_ids = std::nullopt);
// Puts the folder's working files back as the message's checkpoint has them: files created since
// are deleted, the rest written from the checkpoint tree. Paths are handled as git's raw bytes;
// the index, HEAD, ignored files and a folder added since (a submodule, a nested repository) stay.
Status restore_files(const std::filesystem::path& folder, std::string_view chat_id, std::string_view message_id);

// "Not a tree id: <id>" unless the id is 40 or 64 hexadecimal digits (either case), checked before
// git sees it: an id such as "--output=FILE" would otherwise be an option.
Status check_tree_id(std::string_view id);

// `diff-tree -r -z --relative --no-renames <option>` between the turn's trees, every path of the
// project's folder, split at every NUL, the empty piece after the last one kept. `option` is
// "--name-status" or "--numstat".
Result<std::vector<std::string>> diff_tree_fields(const std::filesystem::path& folder, const types::TurnTrees& turn,
                                                  std::string_view option);

// One entry per path, in order, duplicates kept: the turn's line counts and where the file stands
// now. Five git runs whatever the number of paths; a path whose name a line-based git input
// cannot carry (a line feed, a carriage return, a leading '"') costs three runs of its own.
// Any failing run fails the call.
Result<std::vector<workspace::git::TurnFileChange>> turn_file_changes(const std::filesystem::path& folder,
                                                                      const types::TurnTrees& turn,
                                                                      const std::vector<std::string>& paths);

// The turn's diff of one path, trimmed at both ends; git judges the path.
Result<std::string> turn_diff(const std::filesystem::path& folder, const types::TurnTrees& turn, std::string_view path);

}  // namespace morvellan_server::orchestration::changes::checkpoint
