// What the log viewer and the log export see of the log folders: the channels of this launch, reads
// that continue where the last one stopped, and one zip of every launch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"
#include "json/value_fwd.h"
#include "result.h"

namespace morvellan_server::logging::files {

// A read starting over begins at most this far before the end of the file.
inline constexpr std::uint64_t kReadWindow = 1024 * 1024;

struct LogChunk {
    std::string text;          // complete lines, each ending in "\n", invalid UTF-8 replaced
    std::uint64_t offset = 0;  // where the next read continues
    bool reset = false;        // the text does not continue at the offset asked
};
MV_JSON_RECORD(LogChunk);

// Every regular file below `folder`, entries sorted by the bytes of their names, folders expanded in
// place; links contribute nothing. An unreadable folder contributes nothing.
std::vector<std::filesystem::path> list_files_sorted(const std::filesystem::path& folder);

// Ends in ".log", is no chat log ("chat-…") and no numbered copy ("agents.1.log").
bool is_channel_log_name(std::string_view name);

// The channel names (relative paths with "/") of `launch_folder`, or of this launch's folder; empty
// while there is none.
std::vector<std::string> log_channels(const std::filesystem::path& launch_folder);
std::vector<std::string> log_channels();

// The complete lines of channel `name` from `offset`, or the last window of it when the offset is past
// the end (a rotation) or the file is larger than the window.
// Only a regular file lying in the launch folder is read: a link at any step of the name is not
// followed ("Could not open {name}: not a regular file").
Result<LogChunk> read_log(const std::filesystem::path& launch_folder, std::string_view name, std::uint64_t offset);
Result<LogChunk> read_log(std::string_view name, std::uint64_t offset);

// A zip at `destination`: "system.json" (the scrubbed `host`, indented), then every file of every
// launch folder under the parent of `launch_folder`, oldest first; Deflate, every entry stamped
// 1980-01-01 00:00:00 and without permissions. Written to a temporary of the export's own beside
// the destination and renamed into place, so that a failed export leaves the destination as it was;
// a destination there that is not a regular file is refused, never opened, and the temporaries a
// killed export left beside it are removed.
Status write_logs_archive(const std::filesystem::path& launch_folder, const std::filesystem::path& destination,
                          const json::Value& host);
Status write_logs_archive(const std::filesystem::path& destination, const json::Value& host);

}  // namespace morvellan_server::logging::files
