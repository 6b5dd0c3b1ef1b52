// The argument kinds the dispatcher reads; a member of another JSON type counts as missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace morvellan_server::harness::tools::dispatch::internal {

// A JSON integer in the signed 64-bit range, clamped into 32 bits; none for anything else
// (3.0, 1e3, "3", a larger integer).
std::optional<std::int32_t> whole_number(const json::Value& arguments, std::string_view name);
// A non-negative JSON integer, else the fallback.
std::uint64_t count_or(const json::Value& arguments, std::string_view name, std::uint64_t fallback);
// JSON true; anything else is false.
bool flag(const json::Value& arguments, std::string_view name);
// The string elements of a JSON array, in order; none for anything else.
std::vector<std::string> texts(const json::Value& arguments, std::string_view name);
// The usable `path`, else the working folder itself.
std::filesystem::path path_or_folder(const json::Value& arguments, const std::filesystem::path& working_folder);

}  // namespace morvellan_server::harness::tools::dispatch::internal
