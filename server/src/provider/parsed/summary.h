// The short texts that make tool calls look alike whatever the agent: one-line summaries,
// project-relative paths and the lines an edit changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value_fwd.h"
#include "types/tool_call.h"

namespace morvellan_server::provider::parsed {

inline constexpr std::size_t kSummaryChars = 120;

// White-space runs become one blank, ends dropped, at most kSummaryChars characters.
std::string summary_line(std::string_view text);

// The first non-empty text of "command", "skill", "file_path" (made relative), "pattern", "url",
// "description", "query", as a summary line; empty when none.
std::string tool_summary(const json::Value& input, std::string_view project_root);

// The path below the root without the root and its "/", then without a leading "./"; otherwise whole.
std::string relative_path(std::string_view project_root, std::string_view path);

// Lines added and removed by "Edit", "MultiEdit" and "Write"; nothing for other tools or odd input.
std::optional<types::EditLines> edit_lines(std::string_view tool_name, const json::Value& input);

}  // namespace morvellan_server::provider::parsed
