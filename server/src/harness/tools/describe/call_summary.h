// The one-line summary the chat shows beside a tool call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json/value_fwd.h"

namespace morvellan_server::harness::tools::describe {

// The longest summary, in characters (Unicode scalar values).
inline constexpr std::size_t kSummaryChars = 120;

// What the call does in one line: the command, pattern, URL, job, question, keys or position the
// tool reads, the compact arguments of an MCP tool ("mcp__…"), else the `path` argument shown by
// display_path. White-space runs become one blank; cut at 120 characters, never inside one.
std::string call_summary(std::string_view name, const json::Value& arguments, const std::filesystem::path& root);

}  // namespace morvellan_server::harness::tools::describe
