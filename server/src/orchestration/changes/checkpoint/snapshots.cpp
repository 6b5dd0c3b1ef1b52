// The checkpoint runner, the snapshots and their refs, and the rollback of the files to one.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>

#include "logging/log.h"
#include "orchestration/changes/checkpoint.h"
#include "system/lines.h"
#include "system/os_error.h"
#include "system/process/capture.h"
#include "system/process/fd.h"
#include "system/process/process.h"
#include "system/uuid.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::changes::checkpoint {

namespace process = system::process;

namespace {

Result<workspace::git::GitOutput> run_git_with(const std::filesystem::path& folder,
                                               const std::optional<std::filesystem::path>& index_file,
                                               const std::vector<std::string>& args,
                                               std::optional<std::string_view> input, bool literal) {
    process::Command command = workspace::git::git_command(folder, args);
    if (index_file) command.set_env("GIT_INDEX_FILE", index_file->string());
    if (!literal) command.set_env("GIT_LITERAL_PATHSPECS", "0");
    if (input) command.stdin_stream = process::PipeStream{};
    process::Child child =
        MV_TRY_WITH(process::spawn(command), [](Error e) { return fail("Failed to run git: " + e.message); });
    const process::Capture capture = MV_TRY(
        process::capture_output(child, {.deadline = std::chrono::steady_clock::time_point::max(), .input = input}));
    workspace::git::GitOutput output{capture.status.value_or(process::ExitStatus{}), capture.out, capture.err};
    if (!output.status.success()) return workspace::git::git_failure(args, output.err);
    return output;
}

}  // namespace

Result<workspace::git::GitOutput> run_git(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& index_file,
                                          const std::vector<std::string>& args, std::optional<std::string_view> input) {
    return run_git_with(folder, index_file, args, input, true);
}

Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    const workspace::git::GitOutput output = MV_TRY(run_git(folder, std::nullopt, args));
    return std::string(utf8::trim_space(utf8::lossy(output.out)));
}

namespace {

namespace fs = std::filesystem;

Result<std::string> ref_of(std::string_view kind, std::string_view chat_id, std::string_view id) {
    if (!is_ref_component(chat_id)) return fail("the chat id cannot be part of a git ref name");
    if (!is_ref_component(id)) return fail("the message id cannot be part of a git ref name");
    std::string ref(kind);
    ref += '/';
    ref += chat_id;
    ref += '/';
    ref += id;
    return ref;
}

std::string chat_prefix(std::string_view kind, std::string_view chat_id) {
    std::string prefix(kind);
    prefix += '/';
    prefix += chat_id;
    prefix += '/';
    return prefix;
}

// The ids under `prefix` that git lists, in its order, as raw bytes: an id that is not UTF-8 still
// names its own ref.
std::vector<std::string> ids_under(const fs::path& folder, const std::string& prefix) {
    auto listed = run_git(folder, std::nullopt, {"for-each-ref", "--format=%(refname)", prefix});
    std::vector<std::string> ids;
    if (!listed) return ids;
    for (std::string_view line : system::Lines(listed->out, system::CarriageReturn::Dropped)) {
        if (!line.starts_with(prefix)) continue;
        line.remove_prefix(prefix.size());
        if (is_ref_component(line)) ids.emplace_back(line);
    }
    return ids;
}

// Where git puts files of those names inside the repository's git folder, as absolute paths, from
// one git run (a snapshot is mostly git starting up): git reads a relative GIT_INDEX_FILE from the
// top folder, not from a subfolder project. Raw bytes, so a folder whose name is not UTF-8 works.
Result<std::vector<fs::path>> git_paths(const fs::path& folder, const std::vector<std::string>& names) {
    std::vector<std::string> args{"rev-parse"};
    for (const std::string& name : names) {
        args.emplace_back("--git-path");
        args.push_back(name);
    }
    const workspace::git::GitOutput printed = MV_TRY(run_git(folder, std::nullopt, args));
    std::vector<fs::path> paths;
    for (std::string_view line : system::Lines(printed.out)) {
        if (!line.empty()) paths.push_back(fs::absolute(folder / fs::path(std::string(line))).lexically_normal());
    }
    if (paths.size() != names.size()) return fail("git rev-parse --git-path printed no path");
    return paths;
}

std::string shown(const fs::path& path) { return utf8::lossy(path.native()); }

// The repository's common git folder, where its refs live; none outside a repository.
std::optional<fs::path> common_git_dir(const fs::path& folder) {
    auto printed = run_git(folder, std::nullopt, {"rev-parse", "--git-common-dir"});
    if (!printed) return std::nullopt;
    std::string& dir = printed->out;
    if (dir.ends_with('\n')) dir.pop_back();
    if (dir.empty()) return std::nullopt;
    return (fs::absolute(folder) / dir).lexically_normal();
}

// `update-ref` of one of the program's own refs. The program's ref updates of a repository take
// turns under a file lock of its own (two processes on one project too), so a `<ref>.lock` found
// while it is held was left by a git that died, and would fail every later update of that ref.
Status update_own_ref(const fs::path& folder, const fs::path& common, const std::string& ref,
                      const std::vector<std::string>& args) {
    const fs::path lock_file = common / "morvellan-refs.lock";
    system::process::Fd fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(shown(lock_file) + ": " + system::os_error_text(errno));
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {}
    if (locked != 0) return fail(shown(lock_file) + ": " + system::os_error_text(errno));
    std::error_code error;
    fs::remove(common / (ref + ".lock"), error);
    std::vector<std::string> update{"update-ref"};
    update.insert(update.end(), args.begin(), args.end());
    MV_TRY(git_output(folder, update));
    return {};
}

// The first entry below `dir` that writing the checkpoint's file over the folder would remove and
// the restore does not: anything but the files `added` names (which go first) and folders of
// nothing else; a nested repository is kept whole. None when the folder may go. `relative` is
// the folder's path as git prints it.
std::optional<fs::path> kept_below(const fs::path& dir, const std::string& relative,
                                   const std::set<std::string, std::less<>>& added) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(dir / ".git", error))) return dir;
    fs::directory_iterator it(dir, error);
    if (error) return dir;
    for (const fs::directory_entry& entry : it) {
        const std::string name = relative + "/" + entry.path().filename().native();
        if (entry.symlink_status(error).type() == fs::file_type::directory) {
            if (auto kept = kept_below(entry.path(), name, added)) return kept;
            continue;
        }
        if (!added.contains(name)) return entry.path();
    }
    return std::nullopt;
}

// Git 2.39 fails the whole `add` when a file changes while it reads it; a new add mostly finds the
// file settled, and a file that keeps changing gives the failure after a few.
constexpr int kAddTries = 4;

bool changed_while_read(std::string_view error) {
    return error.find("short read while indexing") != std::string_view::npos ||
           error.find("unable to index file") != std::string_view::npos;
}

Result<workspace::git::GitOutput> add_all(const fs::path& folder, const fs::path& index) {
    for (int tried = 1;; ++tried) {
        auto added = run_git(folder, index, {"add", "-A"});
        if (added || tried == kAddTries || !changed_while_read(added.error())) return added;
    }
}

// Whether every driver's name can stand in an `attr:` pathspec as it is.
bool plain_names(const std::vector<std::string>& drivers) {
    return std::all_of(drivers.begin(), drivers.end(), [](const std::string& name) {
        return std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   c == '.';
        });
    });
}

// The copy's entries of filtered files hold what the repository's clean filter made of them; with
// the filters off they go, so that `add -A` stores them as their bytes on disk, as a restore
// writes them back.
Status drop_filtered(const fs::path& folder, const fs::path& index, const std::vector<std::string>& drivers) {
    std::vector<std::string> args{"rm", "--cached", "-f", "-r", "-q", "--ignore-unmatch", "--"};
    for (const std::string& name : drivers) args.push_back(":(top,attr:filter=" + name + ")");
    MV_TRY(run_git_with(folder, index, args, std::nullopt, false));
    return {};
}

// The work tree as a tree id, through a copy of the real index that `then`, when given, may use
// next (its stat cache then matches the tree); the copy is removed in any case.
Result<std::string> snapshot_then(const fs::path& folder,
                                  const std::function<Status(const fs::path& index, const std::string& tree)>& then) {
    const std::vector<fs::path> paths = MV_TRY(git_paths(folder, {"index", "morvellan-index-" + system::new_uuid()}));
    const fs::path& real_index = paths[0];
    const fs::path& index = paths[1];
    // The copy keeps the index's stat cache, so `add -A` hashes only the files that changed.
    const std::vector<std::string> drivers = workspace::git::configured_filters(folder);
    // A driver's name no pathspec carries: no copy, so every file is hashed from disk.
    const bool plain = plain_names(drivers);
    std::error_code error;
    if (plain && fs::symlink_status(real_index, error).type() != fs::file_type::not_found && !error) {
        if (!fs::copy_file(real_index, index, error)) return fail(system::os_error_text(error.value()));
        // Git trusts an entry's stat only when it is older than the index file; a copy stamped
        // now would pass a same-size edit made in the index's own second as unchanged.
        const fs::file_time_type stamped = fs::last_write_time(real_index, error);
        if (!error) fs::last_write_time(index, stamped, error);
        if (error) {
            const std::string text = system::os_error_text(error.value());
            fs::remove(index, error);
            return fail(text);
        }
    }
    auto written = [&]() -> Result<std::string> {
        if (!drivers.empty() && fs::exists(index, error)) MV_TRY(drop_filtered(folder, index, drivers));
        MV_TRY(add_all(folder, index));
        const workspace::git::GitOutput tree = MV_TRY(run_git(folder, index, {"write-tree"}));
        std::string id(utf8::trim_space(tree.out));
        if (then) MV_TRY(then(index, id));
        return id;
    }();
    fs::remove(index, error);
    // A git killed mid-write leaves its lock beside the copy.
    fs::path lock = index;
    lock += ".lock";
    fs::remove(lock, error);
    return written;
}

}  // namespace

bool is_ref_component(std::string_view id) {
    if (id.empty() || id == "@" || id.front() == '.' || id.back() == '.' || id.ends_with(".lock")) return false;
    if (id.find("..") != std::string_view::npos || id.find("@{") != std::string_view::npos) return false;
    for (const char ch : id) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte <= 0x20 || byte == 0x7f) return false;
        if (std::string_view("/\\~^:?*[").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

Result<std::string> checkpoint_ref(std::string_view chat_id, std::string_view message_id) {
    return ref_of(kCheckpointRefs, chat_id, message_id);
}

Result<std::string> turn_end_ref(std::string_view chat_id, std::string_view reply_id) {
    return ref_of(kTurnEndRefs, chat_id, reply_id);
}

Result<std::string> snapshot_worktree(const fs::path& folder) { return snapshot_then(folder, nullptr); }

void take_checkpoint(const fs::path& folder, std::string_view chat_id, std::string_view message_id) {
    const std::optional<fs::path> common = common_git_dir(folder);
    if (!common) return;
    Status taken = [&]() -> Status {
        const std::string ref = MV_TRY(checkpoint_ref(chat_id, message_id));
        const std::string tree = MV_TRY(snapshot_worktree(folder));
        MV_TRY(update_own_ref(folder, *common, ref, {ref, tree}));
        return {};
    }();
    if (!taken) logging::warn(kLogTarget, "failed to take a checkpoint: " + taken.error());
}

std::optional<types::TurnTrees> snapshot_turn_end(const fs::path& folder, std::string_view chat_id,
                                                  std::string_view start_message_id,
                                                  const std::vector<std::string>& reply_ids) {
    auto start = checkpoint_ref(chat_id, start_message_id);
    if (!start) return std::nullopt;
    auto before = git_output(folder, {"rev-parse", "--verify", "-q", *start});
    if (!before) return std::nullopt;
    auto after = snapshot_worktree(folder);
    if (!after) {
        logging::warn(kLogTarget, "failed to snapshot a turn's end: " + after.error());
        return std::nullopt;
    }
    const std::optional<fs::path> common = reply_ids.empty() ? std::nullopt : common_git_dir(folder);
    for (const std::string& reply : reply_ids) {
        auto ref = turn_end_ref(chat_id, reply);
        if (ref && common) (void)update_own_ref(folder, *common, *ref, {*ref, *after});
    }
    return types::TurnTrees{*before, *after};
}

std::vector<std::string> list_checkpoints(const fs::path& folder, std::string_view chat_id) {
    if (!is_ref_component(chat_id)) return {};
    return ids_under(folder, chat_prefix(kCheckpointRefs, chat_id));
}

void delete_refs(const fs::path& folder, std::string_view chat_id,
                 const std::optional<std::vector<std::string>>& message_ids) {
    if (!is_ref_component(chat_id)) return;
    const std::optional<fs::path> common = common_git_dir(folder);
    if (!common) return;
    const std::vector<std::string> ids = message_ids ? *message_ids : list_checkpoints(folder, chat_id);
    auto remove = [&](std::string_view kind, std::string_view id) {
        if (auto ref = ref_of(kind, chat_id, id)) (void)update_own_ref(folder, *common, *ref, {"-d", *ref});
    };
    for (const std::string& id : ids) {
        remove(kCheckpointRefs, id);
        remove(kTurnEndRefs, id);
    }
    // Turn-end refs are named by replies, which no checkpoint lists.
    if (!message_ids)
        for (const std::string& id : ids_under(folder, chat_prefix(kTurnEndRefs, chat_id))) remove(kTurnEndRefs, id);
}

Status restore_files(const fs::path& folder, std::string_view chat_id, std::string_view message_id) {
    auto ref = checkpoint_ref(chat_id, message_id);
    if (!ref) return fail(std::string(kNoCheckpoint));
    auto found = git_output(folder, {"rev-parse", "--verify", "-q", *ref});
    if (!found) return fail(std::string(kNoCheckpoint));
    const std::string checkpoint = *found;
    // The restore runs on the snapshot's own index: git restore locks the index it reads, and the
    // real one stays the user's even when git is killed on the way.
    auto restore = [&](const fs::path& index, const std::string& current) -> Status {
        const workspace::git::GitOutput diff = MV_TRY(
            run_git(folder, index,
                    {"diff-tree", "-r", "-z", "--relative", "--no-renames", "--name-status", checkpoint, current}));
        std::vector<std::string_view> pieces;
        for (std::string_view rest = diff.out; !rest.empty();) {
            const std::size_t end = rest.find('\0');
            pieces.push_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        // A checkpoint's file where a folder is now: git would remove the whole folder to write
        // it, ignored files and nested repositories too, so that is checked before any change.
        std::set<std::string, std::less<>> added;
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2)
            if (pieces[i] == "A") added.emplace(pieces[i + 1]);
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
            if (pieces[i] == "A") continue;
            const std::string path(pieces[i + 1]);
            const fs::path dir = folder / fs::path(path);
            std::error_code error;
            if (fs::symlink_status(dir, error).type() != fs::file_type::directory) continue;
            if (auto kept = kept_below(dir, path, added))
                return fail(shown(dir) + ": the checkpoint has a file here, but this folder " +
                            (*kept == dir ? "is a repository of its own" : "holds " + shown(*kept)) +
                            ", which a restore does not remove");
        }
        std::string pathspecs;
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) {
            const std::string_view status = pieces[i];
            const std::string_view path = pieces[i + 1];
            if (status != "A") {
                pathspecs.append(path);
                pathspecs.push_back('\0');
                continue;
            }
            // By its raw bytes: a name that is not UTF-8 is still that file. A real folder here is
            // a repository of its own (a submodule added since), which stays.
            const fs::path file = folder / fs::path(std::string(path));
            std::error_code error;
            if (fs::symlink_status(file, error).type() == fs::file_type::directory) continue;
            if (!fs::remove(file, error) && error)
                return fail(shown(file) + ": " + system::os_error_text(error.value()));
        }
        if (pathspecs.empty()) return {};
        MV_TRY(run_git(
            folder, index,
            {"restore", "--source=" + checkpoint, "--worktree", "--pathspec-from-file=-", "--pathspec-file-nul"},
            pathspecs));
        return {};
    };
    MV_TRY(snapshot_then(folder, restore));
    return {};
}

}  // namespace morvellan_server::orchestration::changes::checkpoint
