#include "provider/opencode/version.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "provider/probe/locator.h"
#include "provider/probe/runner.h"
#include "provider/turn/launch_input.h"
#include "utf8/space.h"

namespace morvellan_server::provider::opencode {
namespace {

namespace fs = std::filesystem;

// What tells one executable file from another. npm writes every package file with one fixed
// modification time, so an upgrade through npm keeps it: the status-change time and the inode
// tell the new file apart.
struct FileStamp {
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FileStamp&) const = default;
};

struct Entry {
    std::optional<fs::path> path;
    std::optional<FileStamp> stamp;
    std::uint32_t major = 1;
};

std::mutex cache_lock;
std::optional<Entry> cache;  // guarded by cache_lock

// Negative: no override.
std::atomic<std::int64_t> fixed_major{-1};
std::atomic<std::int64_t> deadline_ms{probe::kRunDeadline.count()};
std::atomic<std::uint64_t> probes{0};

std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec,
                     info.st_ctim.tv_nsec,
                     static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino)};
}

// Digits only after one optional "+", at most 32 bits.
std::optional<std::uint32_t> decimal(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xFFFF'FFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t probe_major() {
    probes.fetch_add(1);
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) here = "/";
    auto output = probe::run_cli_in(types::AgentKind::OpenCode, {"--version"}, here, probe_deadline());
    // Whatever the exit status: a version printed counts.
    return output ? major_version(output->stdout_text) : 1;
}

}  // namespace

std::uint32_t major_version(std::string_view text) {
    for (std::string_view word : utf8::split_at_space(text)) {
        while (word.starts_with('v')) word.remove_prefix(1);
        if (auto major = decimal(word.substr(0, word.find('.')))) return *major;
    }
    return 1;
}

std::uint32_t cli_version() {
    if (const std::int64_t fixed = fixed_major.load(); fixed >= 0) return static_cast<std::uint32_t>(fixed);
    const std::optional<fs::path> path = probe::opencode_path();
    const std::optional<FileStamp> stamp = path ? stamp_of(*path) : std::nullopt;
    std::lock_guard guard(cache_lock);
    if (cache && cache->path == path && cache->stamp == stamp) return cache->major;
    const std::uint32_t major = probe_major();
    cache = Entry{path, stamp, major};
    return major;
}

std::uint32_t launch_major(const turn::LaunchInput& input) {
    return input.cli_major != 0 ? input.cli_major : cli_version();
}

void set_cli_version(std::optional<std::uint32_t> major) { fixed_major.store(major ? std::int64_t{*major} : -1); }

void forget_cli_version() {
    std::lock_guard guard(cache_lock);
    cache.reset();
}

void set_probe_deadline(std::chrono::milliseconds deadline) { deadline_ms.store(deadline.count()); }

std::chrono::milliseconds probe_deadline() { return std::chrono::milliseconds(deadline_ms.load()); }

std::uint64_t version_probes() { return probes.load(); }

}  // namespace morvellan_server::provider::opencode
