#include "orchestration/goal/run.h"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "json/lenient.h"
#include "json/value.h"
#include "logging/log.h"
#include "orchestration/goal/state.h"
#include "provider/claude/cli/files.h"
#include "provider/claude/input/input.h"
#include "system/fs/read_file.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::goal::run {
namespace {

namespace fs = std::filesystem;
using types::GoalStatus;
namespace lenient = json::lenient;

constexpr std::size_t kBlock = std::size_t{64} << 10;
constexpr std::string_view kMarker = "\"goal_status\"";
constexpr std::string_view kAttachedList = "\n\nAttached:\n";

// The first "<id>.jsonl" that is a regular file among the folders of "projects", in listing order.
std::optional<system::fs::RegularFile> find_transcript(const fs::path& projects, const std::string& name) {
    std::error_code error;
    fs::directory_iterator entries(projects, error);
    if (error) return std::nullopt;
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) return std::nullopt;
        // Claude writes the transcript itself; a link in its place is not followed.
        if (auto file = system::fs::open_regular_file(entries->path() / name, system::fs::Links::Refuse)) return file;
    }
    return std::nullopt;
}

bool read_at(int fd, char* into, std::size_t size, std::uint64_t at) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, into + got, size - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Hands the file's lines to `decides`, last line first, until it answers true. A line over
// kLongestTranscriptLine is skipped; a read error ends the walk.
void lines_from_end(const system::fs::RegularFile& file, const std::function<bool(std::string_view)>& decides) {
    std::vector<char> block(kBlock);
    // The end of a line whose start lies in blocks not read yet, as read: later blocks first.
    std::vector<std::string> pieces;
    std::size_t carried = 0;
    bool too_long = false;
    std::string joined;
    auto line_with = [&](std::string_view head) -> std::optional<std::string_view> {
        if (too_long || head.size() + carried > kLongestTranscriptLine) return std::nullopt;
        if (pieces.empty()) return head;
        joined.assign(head);
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) joined += *piece;
        return joined;
    };
    auto offer = [&](std::string_view head) {
        std::optional<std::string_view> line = line_with(head);
        pieces.clear();
        carried = 0;
        too_long = false;
        if (!line) return false;
        if (line->ends_with('\r')) line->remove_suffix(1);
        return decides(*line);
    };

    std::uint64_t position = file.size();
    while (position > 0) {
        const std::size_t size = position < kBlock ? static_cast<std::size_t>(position) : kBlock;
        position -= size;
        if (!read_at(file.descriptor(), block.data(), size, position)) return;
        const std::string_view data(block.data(), size);
        std::size_t end = size;
        for (;;) {
            const void* found = end == 0 ? nullptr : ::memrchr(data.data(), '\n', end);
            const std::size_t feed =
                found == nullptr ? std::string_view::npos : static_cast<const char*>(found) - data.data();
            if (feed == std::string_view::npos) {
                if (!too_long && carried + end > kLongestTranscriptLine) {
                    too_long = true;
                    pieces.clear();
                    carried = 0;
                }
                if (!too_long && end > 0) {
                    pieces.emplace_back(data.substr(0, end));
                    carried += end;
                }
                break;
            }
            if (offer(data.substr(feed + 1, end - feed - 1))) return;
            end = feed;
        }
    }
    offer({});
}

std::optional<GoalStatus> verdict_of(std::string_view line, std::string_view objective) {
    // An empty line has no data pointer, which memmem must not be given.
    if (line.empty() || ::memmem(line.data(), line.size(), kMarker.data(), kMarker.size()) == nullptr ||
        !utf8::is_valid(line))
        return std::nullopt;
    auto parsed = json::parse(line);
    if (!parsed) return std::nullopt;
    const json::Value& attachment = lenient::member_or_null(*parsed, "attachment");
    const std::string* type = lenient::text(attachment, "type");
    const std::string* condition = lenient::text(attachment, "condition");
    if (type == nullptr || *type != "goal_status" || condition == nullptr) return std::nullopt;
    std::string_view said = *condition;
    if (const auto cut = said.find(kAttachedList); cut != std::string_view::npos) said = said.substr(0, cut);
    if (utf8::trim_space_end(said) != objective) return std::nullopt;
    if (lenient::is_true(attachment, "met")) return GoalStatus::Complete;
    if (lenient::is_true(attachment, "failed")) return GoalStatus::Blocked;
    return GoalStatus::Paused;
}

}  // namespace

GoalStatus claude_goal_status(std::string_view session_id, std::string_view objective) {
    // The id becomes a file name: one that could climb out of "projects" reads nothing.
    if (!provider::claude::input::is_session_id(session_id)) return GoalStatus::Paused;
    const std::optional<fs::path> config = provider::claude::cli::config_dir();
    if (!config) return GoalStatus::Paused;
    const std::optional<system::fs::RegularFile> transcript =
        find_transcript(*config / "projects", std::string(session_id) + ".jsonl");
    if (!transcript) return GoalStatus::Paused;
    GoalStatus status = GoalStatus::Paused;
    lines_from_end(*transcript, [&](std::string_view line) {
        const std::optional<GoalStatus> verdict = verdict_of(line, objective);
        if (verdict) status = *verdict;
        return verdict.has_value();
    });
    return status;
}

void note_held_goal(persistence::store::Store& store, std::string_view chat_id, const types::Goal& goal) {
    if (Status noted = store.set_app_state(std::string(state::kHeldGoalPrefix) + std::string(chat_id),
                                           state::goal_signature(goal));
        !noted)
        logging::warn(kLogTarget, "failed to note a held goal: " + noted.error());
}

}  // namespace morvellan_server::orchestration::goal::run
