// Small steps of reading Codex items: the quoting rules of a command line's words, the paths of a
// file change and one step of a plan.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value_fwd.h"
#include "types/tool_call.h"

namespace morvellan_server::provider::codex::parse {

// Called after an opening single quote at text[at - 1]: appends everything up to the closing quote
// as it is (backslashes and double quotes included) and moves `at` past that quote, setting
// `closed`. When the text ends first, `at` is at its end, what was read stays and `closed` is false.
void read_single_quoted(std::string_view text, std::size_t& at, std::string& word, bool& closed);

// A backslash inside double quotes before a character it does not escape: both stay.
void push_escaped_pair(std::string& word, char character);

// The string "path" of each change, relative to the project when it lies inside it; changes
// without one add nothing. None (no "changes" array) gives nothing.
std::vector<std::string> changed_paths(const json::Value* changes, std::string_view project_root);

// "step" (else empty) with done for "completed", running for "inProgress" and pending otherwise.
types::PlanStep plan_step_from_json(const json::Value& element);

}  // namespace morvellan_server::provider::codex::parse
