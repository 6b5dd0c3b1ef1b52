#include "provider/hooks/system_prompt.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "json/writer.h"
#include "system/write_all.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::hooks {

Result<std::optional<std::pair<std::string, std::string>>> system_prompt_env(const std::optional<std::string>& prompt) {
    using Pair = std::pair<std::string, std::string>;
    if (!prompt || utf8::trim_space(*prompt).empty()) return std::optional<Pair>();
    if (kSystemPromptVar.size() + 1 + prompt->size() > kMaxEnvString) {
        return fail("The system prompt is too long to hand to the Antigravity CLI (" + std::to_string(prompt->size()) +
                    " bytes; at most " + std::to_string(kMaxEnvString - kSystemPromptVar.size() - 1) + ")");
    }
    return std::optional<Pair>(Pair(std::string(kSystemPromptVar), *prompt));
}

std::string system_prompt_answer(const char* value) {
    if (value == nullptr) return "{}";
    const std::string_view prompt(value);
    if (!utf8::is_valid(prompt) || utf8::trim_space(prompt).empty()) return "{}";
    std::string line = R"({"injectSteps":[{"systemMessage":{"systemMessage":)";
    json::append_quoted(line, prompt);
    line += "}}]}";
    return line;
}

int run_system_prompt_hook() {
    const std::string line = system_prompt_answer(std::getenv(std::string(kSystemPromptVar).c_str())) + "\n";
    // A reader that went away must not turn the answer into a signal death: the exit is always 0.
    std::signal(SIGPIPE, SIG_IGN);
    (void)system::write_all(STDOUT_FILENO, line);
    return 0;
}

}  // namespace morvellan_server::provider::hooks
