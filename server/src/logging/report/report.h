// The support report of a chat: the machine, the chat, its replies, this launch's warnings, the
// settings and the chat's logs of earlier launches, written as the header of the chat's log file.
// Every section is scrubbed and the home folder is written "~".
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "persistence/store/store.h"
#include "result.h"
#include "types/message_list.h"
#include "types/thread.h"

namespace morvellan_server::logging::report {

inline constexpr std::string_view kLogTarget = "morvellan_server::logging::report";
inline constexpr std::size_t kWarningsKept = 300;
inline constexpr std::size_t kToolOutputChars = 600;

// Where the chat's project stands: none (no project id), its path, or the lookup's error text.
using ProjectState = std::optional<Result<std::string>>;

// Writes the report as the chat's log header; the file's path, or "Chat not found", "There are
// no logs yet", "The chat log has stopped", "The chat log did not answer" or the chat log's own
// answer. Runs the chat's agent CLI once for its version.
Result<std::filesystem::path> chat_report(const persistence::store::Store& store, std::string_view chat_id);

// The parts of the report, for a given time line, host description and launch folders; the
// sections are scrubbed, the home text is not yet replaced.
struct ReportParts {
    std::string now;  // the title's local time
    json::Value host;
    json::Value chat;  // chat_section's object
    std::string replies;
    std::string warnings;
    json::Value settings;
    std::string earlier;  // no section when empty
};
std::string report_text(const ReportParts& parts);

// The value scrubbed and indented; "could not be written: <error>" when writing fails.
std::string json_block(json::Value value);

// The chat's summary object, members in name order. Runs the chat's CLI for its version.
json::Value chat_section(const types::Thread& chat, const ProjectState& project);

// One line per message with its figures and marks, then its failed tools, refusal and error;
// scrubbed as a whole.
std::string replies_section(const types::MessageList& messages);

// The warning and error lines of "main.log" and "window.log" in this launch's folder, ordered by
// their time, the latest 300; "none" when there is none, empty when there is no launch folder.
std::string launch_warnings();
std::string launch_warnings(const std::optional<std::filesystem::path>& launch_folder);

// The next line holding "[warning]" or "[error]", without its "\r\n" or "\n", invalid sequences
// replaced; none at the end. A last line without a line break counts.
std::optional<std::string> next_warning_line(std::istream& in);

// The chat's log lines of earlier launches, oldest first, each under "-- <launch folder> --",
// their headers (older reports) left out; empty when there is none.
std::string earlier_launches(std::string_view chat_id);
std::string earlier_launches(const std::vector<std::filesystem::path>& chat_logs);

}  // namespace morvellan_server::logging::report
