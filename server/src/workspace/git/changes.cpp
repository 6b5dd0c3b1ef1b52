// The read-only queries: the branch, the file list and the working-tree changes with line counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "system/process/fd.h"
#include "utf8/space.h"
#include "utf8/utf8.h"
#include "workspace/git.h"

namespace morvellan_server::workspace::git {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kListLimit = 5000;
constexpr std::size_t kCountBlock = 64 * 1024;

struct Counts {
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
};

// Splits at NUL; empty pieces are kept so that fields stay in step.
std::vector<std::string_view> nul_fields(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\0');
        fields.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return fields;
}

// Unsigned 32-bit decimal with an optional "+"; anything else (git's "-") is 0.
std::uint32_t numstat_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return value;
}

void add_numstat(std::string_view output, std::map<std::string, Counts, std::less<>>& table) {
    const std::vector<std::string_view> fields = nul_fields(output);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view record = fields[i];
        const std::size_t first = record.find('\t');
        const std::size_t second = first == std::string_view::npos ? first : record.find('\t', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view path = record.substr(second + 1);
        if (path.empty()) {
            // A rename: the old and the new path follow; the new one counts.
            if (i + 2 >= fields.size()) break;
            path = fields[i + 2];
            i += 2;
        }
        Counts& counts = table[std::string(path)];
        counts.additions += numstat_count(record.substr(0, first));
        counts.deletions += numstat_count(record.substr(first + 1, second - first - 1));
    }
}

std::string status_word(char letter) {
    switch (letter) {
        case '?': return "untracked";
        case 'A': return "added";
        case 'D': return "deleted";
        case 'R': return "renamed";
        default: return "modified";
    }
}

struct Counted {
    std::int64_t modified = 0;
    std::int64_t size = 0;
    std::uint32_t lines = 0;
};

struct LineCache {
    std::mutex lock;
    std::unordered_map<std::string, Counted> entries;
};

LineCache& line_cache() {
    static LineCache* cache = new LineCache();
    return *cache;
}

// Lines of a regular file read in blocks; a NUL anywhere makes it 0. The file is opened without
// following a link and without waiting, and must still be a regular file once open.
std::uint32_t count_lines(const fs::path& file) {
    system::process::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return 0;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return 0;
    std::vector<char> block(kCountBlock);
    std::uint64_t newlines = 0;
    char last = '\n';
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 0;
        if (got == 0) break;
        const std::string_view bytes(block.data(), static_cast<std::size_t>(got));
        if (bytes.find('\0') != std::string_view::npos) return 0;
        newlines += static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        last = bytes.back();
        any = true;
    }
    if (!any) return 0;
    const std::uint64_t lines = newlines + (last == '\n' ? 0 : 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(lines, UINT32_MAX));
}

}  // namespace

std::uint32_t untracked_lines(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return 0;
    if (S_ISLNK(info.st_mode)) return 1;
    if (!S_ISREG(info.st_mode)) return 0;
    const Counted seen{static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                       static_cast<std::int64_t>(info.st_size), 0};
    LineCache& cache = line_cache();
    {
        std::lock_guard held(cache.lock);
        const auto found = cache.entries.find(file.native());
        if (found != cache.entries.end() && found->second.modified == seen.modified &&
            found->second.size == seen.size) {
            return found->second.lines;
        }
    }
    // Counted without the lock, so that one large file does not hold up every other caller.
    Counted counted = seen;
    counted.lines = count_lines(file);
    std::lock_guard held(cache.lock);
    cache.entries[file.native()] = counted;
    return counted.lines;
}

std::optional<std::string> current_branch(const fs::path& folder) {
    auto output = run_git(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
    if (!output) return std::nullopt;
    const std::string_view branch = utf8::trim_space(*output);
    if (branch.empty()) return std::nullopt;
    return std::string(branch);
}

Result<std::vector<std::string>> list_project_files(const fs::path& folder) {
    auto inside = capture_git(folder, {"rev-parse", "--is-inside-work-tree"});
    if (!inside || !inside->status.success()) return std::vector<std::string>{};
    const std::string output =
        MV_TRY(run_git_bytes(folder, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}));
    std::vector<std::string> paths;
    for (std::string_view piece : nul_fields(output)) {
        if (piece.empty()) continue;
        if (paths.size() == kListLimit) break;
        paths.emplace_back(piece);
    }
    return paths;
}

Result<std::vector<GitFileChange>> project_changes(const fs::path& folder) {
    auto status = git_process(folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
    if (!status) {
        const Error start = std::move(status).take_error();
        if (is_git_missing(start)) return std::vector<GitFileChange>{};
        return fail("Failed to run git: " + start.message);
    }
    if (!status->status.success()) {
        const std::string err = utf8::lossy(status->err);
        if (err.find("not a git repository") != std::string::npos) return std::vector<GitFileChange>{};
        return fail("git status: " + std::string(utf8::trim_space(err)));
    }
    const std::vector<std::string_view> entries = nul_fields(status->out);
    if (entries.empty()) return std::vector<GitFileChange>{};
    // Status names paths from the repository's top; the project may be a folder inside it.
    // Only the line feed git ends it with goes: a folder's name may begin or end with a space.
    std::string prefix = MV_TRY(run_git_bytes(folder, {"rev-parse", "--show-prefix"}));
    if (prefix.ends_with('\n')) prefix.pop_back();

    const bool tracked = std::any_of(entries.begin(), entries.end(), [](std::string_view entry) {
        return entry.size() > 3 && !entry.starts_with("??");
    });
    std::map<std::string, Counts, std::less<>> table;
    if (tracked) {
        auto against_head = run_git_bytes(folder, {"diff", "HEAD", "--numstat", "-z", "--relative"});
        if (against_head) {
            add_numstat(*against_head, table);
        } else {
            // No HEAD yet: the unstaged and the staged side, summed.
            add_numstat(MV_TRY(run_git_bytes(folder, {"diff", "--numstat", "-z", "--relative"})), table);
            add_numstat(MV_TRY(run_git_bytes(folder, {"diff", "--cached", "--numstat", "-z", "--relative"})), table);
        }
    }

    std::vector<GitFileChange> changes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string_view entry = entries[i];
        if (entry.size() < 4) continue;
        const char x = entry[0];
        const char y = entry[1];
        if (x == 'R' || x == 'C') ++i;
        std::string_view path = entry.substr(3);
        if (!path.starts_with(prefix)) continue;
        path.remove_prefix(prefix.size());
        GitFileChange change;
        change.path = std::string(path);
        change.status = status_word(x == ' ' ? y : x);
        if (x == '?') {
            change.additions = untracked_lines(folder / change.path);
        } else if (const auto found = table.find(path); found != table.end()) {
            change.additions = found->second.additions;
            change.deletions = found->second.deletions;
        }
        change.staged = x != '?' && x != ' ';
        changes.push_back(std::move(change));
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const GitFileChange& a, const GitFileChange& b) { return a.path < b.path; });
    return changes;
}

}  // namespace morvellan_server::workspace::git
