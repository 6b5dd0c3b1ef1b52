// Running one check command line in the user's shell, in the project's folder, under a time limit:
// the end of what it printed, how long it ran and how it ended. Everything the command started is
// gone when a run is returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::checks::run {

inline constexpr std::string_view kLogTarget = "morvellan_server::checks::run";

inline constexpr std::string_view kNoShell = "No shell was found to run the check in.";
inline constexpr std::string_view kDidNotStart = "The check command didn't start: ";
inline constexpr std::string_view kCouldNotWait = "The check command could not be waited for: ";

// Bytes kept from the end of each output stream, and the size of one read.
inline constexpr std::size_t kKeptBytes = 16'384;
inline constexpr std::chrono::milliseconds kPollStep{50};

struct CheckRun {
    // The kept end of standard output, then that of standard error unless it is only white space.
    std::string output;
    std::chrono::nanoseconds duration{};
    bool success = false;    // exited by itself with code 0
    bool timed_out = false;  // the limit passed and the command was ended
};

// Blocks the calling thread until the run is over. Fails with one of the texts above.
Result<CheckRun> run_check_command(const std::filesystem::path& root, std::string_view command,
                                   std::chrono::milliseconds limit);

// The two kept texts joined: a line feed between them when standard output does not end with one.
std::string join_output(std::string out, std::string_view err);

}  // namespace morvellan_server::checks::run
