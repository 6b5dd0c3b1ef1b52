// The one entry through which the built-in agent runs the tools that work inside the bridge
// process: reads the arguments by name and kind, resolves paths and calls the tool's function.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value_fwd.h"
#include "result.h"

namespace morvellan_server::harness::tools::dispatch {

// Outputs up to this many bytes are given whole; longer ones keep a head and a tail.
inline constexpr std::size_t kMaxOutputBytes = 40'000;
inline constexpr std::size_t kHeadBytes = 30'000;
inline constexpr std::size_t kTailBytes = 10'000;

// Runs one of the thirteen file, search, web and computer tools (names compared byte for byte);
// any other name fails with no_such_tool's text. A required argument that is missing
// (absent, or of another JSON type) fails with "{member} is required" before the tool runs. The
// tool's own success or failure text is passed on unchanged. Keeps no state; safe on several
// threads at once.
Result<std::string> run_tool(std::string_view name, const json::Value& arguments,
                             const std::filesystem::path& working_folder);

// "There is no tool named {name}": the answer to a name that names no tool here, and to a call of a
// tool the turn did not offer.
std::string no_such_tool(std::string_view name);

// The `path` member resolved against the working folder (trimmed, "~/" expanded, "." and ".."
// folded lexically), or "path is required" when it is no text or only white space.
Result<std::filesystem::path> path_arg(const json::Value& arguments, const std::filesystem::path& working_folder);

// A copy of the member's text, or "{name} is required".
Result<std::string> required_text(const json::Value& arguments, std::string_view name);

// The text itself up to 40000 bytes; else its first 30000 and last 10000 bytes (each on a
// character boundary) around a note that counts the lines cut and names the saved whole output.
std::string cut_output(std::string_view text, const std::optional<std::filesystem::path>& saved);

// Where computer_screenshot writes: "screenshots" in the cache folder (the application's when it
// set its folders, else the user's), never the current folder. None when there is no cache folder.
std::optional<std::filesystem::path> screenshots_folder();

}  // namespace morvellan_server::harness::tools::dispatch
