// Accepting, reverting and diffing one file, the path check that keeps them inside the project,
// and the input builders of the turn-changes view.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "system/fs/path_error.h"
#include "system/fs/real_path.h"
#include "system/os_error.h"
#include "utf8/space.h"
#include "utf8/utf8.h"
#include "workspace/git.h"

namespace morvellan_server::workspace::git {

namespace {

namespace fs = std::filesystem;

Error outside() { return fail(system::fs::PathError{system::fs::PathError::OutsideProject{}}.text()); }

// Deletes the entry itself (a link, not what it names).
Status delete_entry(const fs::path& folder, std::string_view path) {
    const fs::path target = folder / std::string(path);
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return fail(std::string(path) + ": " + system::os_error_text(errno));
    std::error_code error;
    fs::remove(target, error);
    if (error) return fail(system::os_error_text(error.value()));
    return {};
}

// Git's filters are off in its runs here, so `add` would stage a filtered file's raw bytes and
// `restore` write its blob unsmudged: such a file is left to the user's own git.
Status refuse_filtered(const fs::path& folder, std::string_view path) {
    const std::vector<std::string> drivers = configured_filters(folder);
    if (drivers.empty()) return {};
    const std::string output = MV_TRY(run_git_bytes(folder, {"check-attr", "-z", "filter", "--", std::string(path)}));
    std::vector<std::string_view> fields;
    for (std::string_view rest = output; !rest.empty();) {
        const std::size_t end = rest.find('\0');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        const std::string_view name = fields[i + 2];
        if (std::find(drivers.begin(), drivers.end(), name) != drivers.end())
            return fail("This file passes through git's filter " + std::string(name) +
                        ": accept or revert it with git");
    }
    return {};
}

// The path named as git prints it, NUL-ended pieces.
bool names(std::string_view listing, std::string_view path) {
    for (std::string_view rest = listing; !rest.empty();) {
        const std::size_t end = rest.find('\0');
        if (rest.substr(0, end) == path) return true;
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return false;
}

// Why git does not list an existing path as untracked, judged where its folder lands.
Error not_untracked(const fs::path& folder, std::string_view path) {
    const std::string refused(kNotUntracked);
    auto where = run_git_bytes(folder, {"rev-parse", "--show-toplevel", "--absolute-git-dir"});
    if (!where) return fail(refused);
    const std::size_t split = where->find('\n');
    if (split == std::string::npos) return fail(refused);
    const auto top = system::fs::existing_real_path(where->substr(0, split));
    std::string git_dir = where->substr(split + 1);
    while (git_dir.ends_with('\n')) git_dir.pop_back();
    const auto real_git_dir = system::fs::existing_real_path(git_dir);
    fs::path entry = fs::absolute(folder / std::string(path));
    std::error_code error;
    // A real folder is judged itself (a nested repository named whole), anything else by its folder.
    if (fs::symlink_status(entry, error).type() != fs::file_type::directory) entry = entry.parent_path();
    const auto real = system::fs::existing_real_path(entry.string());
    if (!real || !top) return fail(refused);
    if (real_git_dir && system::fs::path_inside(*real, *real_git_dir)) return fail(std::string(kInGitFolder));
    for (fs::path at = *real; system::fs::path_inside(at.string(), *top); at = at.parent_path()) {
        if (at.filename() == ".git") return fail(std::string(kInGitFolder));
        if (at.string() == *top) break;
        if (fs::exists(fs::symlink_status(at / ".git", error))) return fail(std::string(kInOtherRepository));
    }
    return fail(refused);
}

}  // namespace

Status check_project_path(const fs::path& folder, std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return outside();
    std::string_view rest = path;
    std::string_view parent;
    for (;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name == "." || name == "..") return outside();
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    parent = path.substr(0, path.size() - rest.size());
    while (parent.ends_with('/')) parent.remove_suffix(1);
    const auto real_root = system::fs::existing_real_path(fs::absolute(folder).string());
    if (!real_root) return outside();
    const auto real_parent =
        parent.empty() ? real_root : system::fs::resolve_real_path(*real_root + "/" + std::string(parent));
    if (!real_parent || !system::fs::path_inside(*real_parent, *real_root)) return outside();
    return {};
}

Result<fs::path> resolve_inside_root(const fs::path& folder, std::string_view relative) {
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) return fail(system::os_error_text(error.value()));
    const fs::path resolved = fs::canonical(root / std::string(relative), error);
    if (error) return fail(std::string(relative) + ": " + system::os_error_text(error.value()));
    if (!system::fs::path_inside(resolved.native(), root.native())) return outside();
    return resolved;
}

Status accept_file(const fs::path& folder, std::string_view path) {
    MV_TRY(check_project_path(folder, path));
    MV_TRY(refuse_filtered(folder, path));
    MV_TRY(run_git(folder, {"add", "--", std::string(path)}));
    return {};
}

Status revert_file(const fs::path& folder, std::string_view path) {
    MV_TRY(check_project_path(folder, path));
    MV_TRY(refuse_filtered(folder, path));
    const std::string name(path);
    // Without an answer from git nothing is known about the file, so nothing is deleted.
    const std::vector<std::string> list_args{"ls-files", "--error-unmatch", "--", name};
    const GitOutput listed = MV_TRY(capture_git(folder, list_args));
    // Exit 1 says only that the index lacks the path: the git folder, a submodule's or a nested
    // repository's files and ignored ones are such paths too, and git lists none as untracked.
    if (listed.status.code == 1) {
        struct stat info {};
        if (::lstat((folder / name).c_str(), &info) != 0) return fail(name + ": " + system::os_error_text(errno));
        const std::string others =
            MV_TRY(run_git_bytes(folder, {"ls-files", "-z", "--others", "--exclude-standard", "--", name}));
        if (!names(others, path)) return not_untracked(folder, path);
        return delete_entry(folder, path);
    }
    if (!listed.status.success()) return git_failure(list_args, listed.err);
    // "./" reads the path from the project folder, which may lie below the repository's top.
    auto in_head = capture_git(folder, {"cat-file", "-e", "HEAD:./" + name});
    if (in_head && in_head->status.success()) {
        MV_TRY(run_git(folder, {"restore", "--source=HEAD", "--staged", "--worktree", "--", name}));
        return {};
    }
    MV_TRY(run_git(folder, {"rm", "--cached", "-f", "-q", "--", name}));
    return delete_entry(folder, path);
}

Result<std::string> file_diff(const fs::path& folder, std::string_view path) {
    MV_TRY(check_project_path(folder, path));
    const std::string name(path);
    auto listed = capture_git(folder, {"ls-files", "--error-unmatch", "--", name});
    if (listed && listed->status.success()) {
        auto head = capture_git(folder, {"rev-parse", "--verify", "-q", "HEAD"});
        if (head && head->status.success()) return run_git(folder, {"diff", "HEAD", "--", name});
        std::string staged = MV_TRY(run_git(folder, {"diff", "--cached", "--", name}));
        return staged + MV_TRY(run_git(folder, {"diff", "--", name}));
    }
    const GitOutput untracked = MV_TRY(capture_git(folder, {"diff", "--no-index", "--", "/dev/null", name}));
    const int code = untracked.status.code.value_or(128);
    if (code > 1) return fail(std::string(utf8::trim_space(utf8::lossy(untracked.err))));
    return utf8::lossy(untracked.out);
}

std::string batch_check_input(const std::vector<std::string>& paths, std::string_view revision,
                              std::string_view prefix) {
    std::string text;
    for (const std::string& path : paths) {
        text.append(revision).append(":").append(prefix).append(path).append("\n");
        text.append("HEAD:").append(prefix).append(path).append("\n");
    }
    return text;
}

std::string joined_path_lines(const fs::path& folder, const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) text.append((folder / path).string()).append("\n");
    return text;
}

}  // namespace morvellan_server::workspace::git
