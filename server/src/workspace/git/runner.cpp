// The workspace's git runner: the command, its environment and its captured output.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "system/host/command.h"
#include "system/os_error.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "utf8/space.h"
#include "utf8/utf8.h"
#include "workspace/git.h"

namespace morvellan_server::workspace::git {

namespace {

namespace process = system::process;

constexpr std::string_view kRepositoryEnv[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// Set to the values the filter overrides take: a driver's name may hold "=", which `-c` cannot carry.
constexpr std::string_view kEmptyValueEnv = "MORVELLAN_GIT_EMPTY";
constexpr std::string_view kFalseValueEnv = "MORVELLAN_GIT_FALSE";

// Commands that run no filter driver, so their runs need not look the drivers up.
constexpr std::string_view kFilterless[] = {
    "rev-parse", "config", "update-ref", "for-each-ref", "check-attr", "init", "symbolic-ref", "show-ref",
};

// Overrides on the command line come after the repository's own files, so none of the programs
// its configuration names runs: an agent may edit that configuration without being asked.
process::Command base_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    process::Command command = system::host::hidden_command("git");
    command.args = {"--no-pager",    "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-c",
                    "core.askPass=", "-c", "credential.helper="};
    const bool diff = !args.empty() && (args.front() == "diff" || args.front() == "diff-tree");
    for (std::size_t i = 0; i < args.size(); ++i) {
        command.args.push_back(args[i]);
        if (i == 0 && diff) command.args.insert(command.args.end(), {"--no-ext-diff", "--no-textconv"});
    }
    command.cwd = folder;
    for (std::string_view name : kRepositoryEnv) command.remove_env(std::string(name));
    // A path is always itself: `*` or `:(glob)*` would otherwise name other files.
    command.set_env("GIT_LITERAL_PATHSPECS", "1");
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    return command;
}

// Standard output of a successful run; `code` gets the exit code, -1 when git gave none.
std::optional<std::string> plain_output(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                        int& code) {
    code = -1;
    process::Command command = base_command(folder, args);
    command.set_env("GIT_OPTIONAL_LOCKS", "0");
    auto child = process::spawn(command);
    if (!child) return std::nullopt;
    auto capture = process::capture_output(*child, {.deadline = std::chrono::steady_clock::time_point::max()});
    if (!capture || !capture->status) return std::nullopt;
    code = capture->status->code.value_or(-1);
    if (!capture->status->success()) return std::nullopt;
    return std::move(capture->out);
}

struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return {};
    return {true,
            info.st_dev,
            info.st_ino,
            info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// The filter drivers a folder's git reads, with the files (and their stamps) they were read from.
struct Drivers {
    std::vector<std::string> names;
    std::vector<std::pair<std::filesystem::path, Stamp>> files;
};

struct DriverCache {
    std::mutex lock;
    std::unordered_map<std::string, Drivers> folders;
};

DriverCache& driver_cache() {
    static DriverCache* cache = new DriverCache();
    return *cache;
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const std::size_t end = text.find(at);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return pieces;
}

void watch(Drivers& drivers, const std::filesystem::path& file) {
    const std::filesystem::path normal = file.lexically_normal();
    for (const auto& [seen, stamp] : drivers.files)
        if (seen == normal) return;
    drivers.files.emplace_back(normal, stamp_of(normal));
}

std::filesystem::path home_file(std::string_view rest) {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / std::string(rest);
}

// Outside a repository: git looks for ".git" in the folder and every folder above it.
Drivers outside_repository(const std::filesystem::path& folder) {
    Drivers drivers;
    for (std::filesystem::path at = folder;; at = at.parent_path()) {
        watch(drivers, at / ".git");
        if (at == at.parent_path()) break;
    }
    return drivers;
}

// Reads the drivers' names as git would see them; none when git cannot tell.
std::optional<Drivers> read_drivers(const std::filesystem::path& folder) {
    int code = -1;
    const auto located = plain_output(
        folder,
        {"rev-parse", "--show-toplevel", "--git-path", "config", "--git-path", "config.worktree", "--git-path", "HEAD"},
        code);
    if (!located) return code == -1 ? std::nullopt : std::optional(outside_repository(folder));
    const std::vector<std::string_view> lines = split(*located, '\n');
    if (lines.size() < 4) return std::nullopt;
    const std::filesystem::path top{std::string(lines[0])};
    Drivers drivers;
    // Stamped before git reads them, so that a change while it reads is seen next time.
    for (std::size_t i = 1; i < 4; ++i) watch(drivers, folder / std::string(lines[i]));
    if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
        watch(drivers, global);
    } else {
        watch(drivers, home_file(".gitconfig"));
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        watch(drivers, xdg && *xdg ? std::filesystem::path(xdg) / "git" / "config" : home_file(".config/git/config"));
    }
    const auto listed = plain_output(folder,
                                     {"config", "-z", "--show-origin", "--get-regexp",
                                      "^(filter\\..+\\.(clean|smudge|process)|include\\.path|includeif\\..+\\.path)$"},
                                     code);
    // Exit 1 is no entry at all.
    if (!listed && code != 1) return std::nullopt;
    const std::string text = listed.value_or("");
    const std::vector<std::string_view> fields = split(text, '\0');
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        std::string_view origin = fields[i];
        const std::string_view entry = fields[i + 1];
        const std::size_t feed = entry.find('\n');
        const std::string_view key = entry.substr(0, feed);
        const std::string_view value = feed == std::string_view::npos ? "" : entry.substr(feed + 1);
        // A relative origin is read from the top of the work tree.
        std::filesystem::path from;
        if (origin.starts_with("file:")) {
            origin.remove_prefix(5);
            from = top / std::string(origin);
            watch(drivers, from);
        }
        if (key.starts_with("filter.")) {
            const std::string name(key.substr(7, key.rfind('.') - 7));
            if (std::find(drivers.names.begin(), drivers.names.end(), name) == drivers.names.end())
                drivers.names.push_back(name);
        } else if (!value.empty()) {
            // An included file, also one whose condition does not hold now (HEAD is watched).
            if (value.starts_with("~/"))
                watch(drivers, home_file(value.substr(2)));
            else if (!from.empty())
                watch(drivers, from.parent_path() / std::string(value));
        }
    }
    return drivers;
}

}  // namespace

std::vector<std::string> configured_filters(const std::filesystem::path& folder) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error).lexically_normal();
    if (error) return {};
    DriverCache& cache = driver_cache();
    {
        std::lock_guard held(cache.lock);
        const auto found = cache.folders.find(absolute.native());
        if (found != cache.folders.end() &&
            std::all_of(found->second.files.begin(), found->second.files.end(),
                        [](const auto& file) { return stamp_of(file.first) == file.second; })) {
            return found->second.names;
        }
    }
    // Read without the lock: another folder's git runs need not wait for this one.
    std::optional<Drivers> read = read_drivers(absolute);
    if (!read) return {};
    std::lock_guard held(cache.lock);
    cache.folders[absolute.native()] = *read;
    return read->names;
}

Error git_failure(const std::vector<std::string>& args, std::string_view err) {
    std::string shown = "git";
    for (const std::string& arg : args) shown.append(" ").append(arg);
    return fail(shown + ": " + std::string(utf8::trim_space(utf8::lossy(err))));
}

process::Command git_command(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    process::Command command = base_command(folder, args);
    if (args.empty() ||
        std::find(std::begin(kFilterless), std::end(kFilterless), args.front()) != std::end(kFilterless))
        return command;
    const std::vector<std::string> drivers = configured_filters(folder);
    if (drivers.empty()) return command;
    // Stored and written as the bytes on disk: what a snapshot keeps, and what a restore puts back.
    std::vector<std::string> off;
    for (const std::string& name : drivers) {
        for (std::string_view part : {"clean", "smudge", "process"})
            off.push_back("--config-env=filter." + name + "." + std::string(part) + "=" + std::string(kEmptyValueEnv));
        off.push_back("--config-env=filter." + name + ".required=" + std::string(kFalseValueEnv));
    }
    command.args.insert(command.args.begin(), off.begin(), off.end());
    command.set_env(std::string(kEmptyValueEnv), "");
    command.set_env(std::string(kFalseValueEnv), "false");
    return command;
}

bool is_git_missing(const Error& start_error) { return start_error.message == system::os_error_text(ENOENT); }

namespace {

Result<process::Capture> capture_until(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                       std::chrono::steady_clock::time_point deadline) {
    process::Command command = git_command(folder, args);
    command.set_env("GIT_OPTIONAL_LOCKS", "0");
    process::Child child = MV_TRY(process::spawn(command));
    return process::capture_output(child, {.deadline = deadline});
}

}  // namespace

Result<GitOutput> git_process(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    process::Capture capture = MV_TRY(capture_until(folder, args, std::chrono::steady_clock::time_point::max()));
    return GitOutput{capture.status.value_or(process::ExitStatus{}), std::move(capture.out), std::move(capture.err)};
}

Result<std::string> run_git_until(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  std::chrono::steady_clock::time_point deadline) {
    const process::Capture capture = MV_TRY_WITH(capture_until(folder, args, deadline),
                                                 [](Error e) { return fail("Failed to run git: " + e.message); });
    if (capture.end == process::CaptureEnd::Deadline) return git_failure(args, "took too long");
    if (!capture.status || !capture.status->success()) return git_failure(args, capture.err);
    return utf8::lossy(capture.out);
}

Result<GitOutput> capture_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    return MV_TRY_WITH(git_process(folder, args), [](Error e) { return fail("Failed to run git: " + e.message); });
}

Result<std::string> run_git_bytes(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    GitOutput output = MV_TRY(capture_git(folder, args));
    if (!output.status.success()) return git_failure(args, output.err);
    return std::move(output.out);
}

Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    return utf8::lossy(MV_TRY(run_git_bytes(folder, args)));
}

}  // namespace morvellan_server::workspace::git
