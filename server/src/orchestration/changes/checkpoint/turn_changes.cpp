// What a turn changed: the turn's line counts per file, where each file stands now, and its diff.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orchestration/changes/checkpoint.h"
#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::changes::checkpoint {

namespace {

namespace fs = std::filesystem;
using workspace::git::FileChangeState;
using workspace::git::TurnFileChange;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "+12" and "12" are 12; anything else, "-" (a file git does not count in lines) included, is 0.
std::uint32_t count_field(std::string_view field) {
    if (field.starts_with('+')) field.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (field.empty() || error != std::errc() || end != field.data() + field.size()) return 0;
    return value;
}

// Lines ending at "\n", a "\r" before it dropped; an unended last line counts.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::string_view line : system::Lines(text, system::CarriageReturn::BeforeFeed)) lines.push_back(line);
    return lines;
}

// A name that a line of git's batch input cannot carry: a line feed or carriage return splits or
// shortens its line, and a leading '"' makes git read the line as a quoted name.
bool breaks_lines(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos || text.starts_with('"');
}

bool is_file_now(const fs::path& file) {
    struct stat info {};
    // Only a regular file: git would wait forever reading a FIFO.
    return ::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct Blobs {
    std::string before;
    std::string head;
    std::string current;
};

// The object a revision's path names, or an empty text when it names none.
std::string object_at(const fs::path& folder, const std::string& revision) {
    auto found = git_output(folder, {"rev-parse", "--verify", "-q", revision});
    return found ? *found : std::string();
}

}  // namespace

Status check_tree_id(std::string_view id) {
    const bool hex =
        (id.size() == 40 || id.size() == 64) && std::all_of(id.begin(), id.end(), [](char c) { return is_hex(c); });
    if (!hex) return fail("Not a tree id: " + std::string(id));
    return {};
}

Result<std::vector<std::string>> diff_tree_fields(const fs::path& folder, const types::TurnTrees& turn,
                                                  std::string_view option) {
    MV_TRY(check_tree_id(turn.before));
    MV_TRY(check_tree_id(turn.after));
    const std::vector<std::string> args{
        "diff-tree",        "-r",        "-z",       "--relative", "--no-renames", std::string(option),
        "--end-of-options", turn.before, turn.after, "--"};
    const workspace::git::GitOutput output = MV_TRY(run_git(folder, std::nullopt, args));
    const std::string text = utf8::lossy(output.out);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\0', start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

Result<std::vector<TurnFileChange>> turn_file_changes(const fs::path& folder, const types::TurnTrees& turn,
                                                      const std::vector<std::string>& paths) {
    // The whole turn, kept to the paths asked: every path on git's command line would pass the
    // system's limit for a turn of many files.
    const std::unordered_set<std::string_view> asked(paths.begin(), paths.end());
    std::unordered_map<std::string, std::string> statuses;
    {
        std::vector<std::string> pieces = MV_TRY(diff_tree_fields(folder, turn, "--name-status"));
        for (std::size_t i = 0; i + 1 < pieces.size(); i += 2)
            if (asked.contains(pieces[i + 1])) statuses[std::move(pieces[i + 1])] = pieces[i];
    }
    std::unordered_map<std::string, std::pair<std::uint32_t, std::uint32_t>> counts;
    for (const std::string& piece : MV_TRY(diff_tree_fields(folder, turn, "--numstat"))) {
        const std::size_t first = piece.find('\t');
        if (first == std::string::npos) continue;
        const std::size_t second = piece.find('\t', first + 1);
        if (second == std::string::npos) continue;
        const std::string_view view(piece);
        if (!asked.contains(view.substr(second + 1))) continue;
        counts[piece.substr(second + 1)] = {count_field(view.substr(0, first)),
                                            count_field(view.substr(first + 1, second - first - 1))};
    }

    std::vector<std::string> candidates;
    for (const std::string& path : paths) {
        auto it = statuses.find(path);
        if (it != statuses.end() && it->second != "D" && is_file_now(folder / path)) candidates.push_back(path);
    }
    // Only git's line feed goes: a folder's name may begin or end with a space.
    std::string prefix = MV_TRY(run_git(folder, std::nullopt, {"rev-parse", "--show-prefix"})).out;
    if (prefix.ends_with('\n')) prefix.pop_back();

    // Names a line cannot carry are looked up one by one; the rest go in one batch each.
    std::vector<std::string> batched, odd;
    for (const std::string& path : candidates) {
        const bool breaks = breaks_lines(prefix + path) || breaks_lines((folder / path).string());
        (breaks ? odd : batched).push_back(path);
    }
    const workspace::git::GitOutput stored =
        MV_TRY(run_git(folder, std::nullopt, {"cat-file", "--batch-check=%(objectname)"},
                       workspace::git::batch_check_input(batched, turn.before, prefix)));
    const workspace::git::GitOutput hashed = MV_TRY(run_git(folder, std::nullopt, {"hash-object", "--stdin-paths"},
                                                            workspace::git::joined_path_lines(folder, batched)));

    std::unordered_map<std::string, Blobs> blobs;
    const std::vector<std::string_view> stored_lines = lines_of(stored.out);
    const std::vector<std::string_view> hashed_lines = lines_of(hashed.out);
    for (std::size_t i = 0; i < batched.size() && i < hashed_lines.size(); ++i) {
        const auto line = [&](std::size_t at) {
            return at < stored_lines.size() ? std::string(stored_lines[at]) : std::string();
        };
        blobs[batched[i]] = Blobs{line(2 * i), line(2 * i + 1), std::string(hashed_lines[i])};
    }
    for (const std::string& path : odd) {
        const std::string current = MV_TRY(git_output(folder, {"hash-object", "--", (folder / path).string()}));
        blobs[path] = Blobs{object_at(folder, turn.before + ":" + prefix + path),
                            object_at(folder, "HEAD:" + prefix + path), current};
    }

    std::vector<TurnFileChange> changes;
    changes.reserve(paths.size());
    for (const std::string& path : paths) {
        TurnFileChange change{path};
        if (auto it = counts.find(path); it != counts.end()) {
            change.additions = it->second.first;
            change.deletions = it->second.second;
        }
        const auto blob = blobs.find(path);
        if (!statuses.contains(path))
            change.state = FileChangeState::Unchanged;
        else if (blob == blobs.end())
            change.state = FileChangeState::Deleted;
        else if (blob->second.current == blob->second.before)
            change.state = FileChangeState::Reverted;
        else if (blob->second.current == blob->second.head)
            change.state = FileChangeState::Committed;
        else
            change.state = FileChangeState::Uncommitted;
        changes.push_back(std::move(change));
    }
    return changes;
}

Result<std::string> turn_diff(const fs::path& folder, const types::TurnTrees& turn, std::string_view path) {
    MV_TRY(check_tree_id(turn.before));
    MV_TRY(check_tree_id(turn.after));
    return git_output(folder, {"diff", "--no-color", "--relative", "--end-of-options", turn.before, turn.after, "--",
                               std::string(path)});
}

}  // namespace morvellan_server::orchestration::changes::checkpoint
