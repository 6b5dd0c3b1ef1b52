// The system-prompt hook mode: the Antigravity CLI's session-start hook runs this program with
// "--system-prompt-hook", and the mode answers with the chat's system prompt from the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"
#include "system/process/command.h"

namespace morvellan_server::provider::hooks {

inline constexpr std::string_view kSystemPromptVar = "MORVELLAN_SYSTEM_PROMPT";
inline constexpr std::size_t kMaxEnvString = system::process::kMaxArgString;

// [("MORVELLAN_SYSTEM_PROMPT", prompt)] untrimmed when the prompt is not blank, else nothing; an
// error when the variable would not fit in one environment string, so the launch can say so.
Result<std::optional<std::pair<std::string, std::string>>> system_prompt_env(const std::optional<std::string>& prompt);

// The answer line (without its line break) for the variable's value: {} when it is missing, not
// UTF-8 or blank, else the prompt as one system message step.
std::string system_prompt_answer(const char* value);

// The mode's body: writes the answer and a line break to standard output, ignores its input and
// any failure to write, and returns 0.
int run_system_prompt_hook();

}  // namespace morvellan_server::provider::hooks
