// Reading Claude Code's own JSON files, which it may be rewriting while we read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "json/value_fwd.h"

namespace morvellan_server::provider::claude::cli::internal {

// The parsed file when it is a regular file of valid UTF-8 holding one JSON value; anything else
// (a folder, a FIFO, a link loop, a half-written file) is none.
std::optional<json::Value> read_json_file(const std::filesystem::path& path);

// The value at the path of member names, or null when a step is missing or not an object.
const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> names);

// The value when it is a non-negative integer.
std::optional<std::uint64_t> as_unsigned(const json::Value& value);

}  // namespace morvellan_server::provider::claude::cli::internal
