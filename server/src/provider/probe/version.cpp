#include "provider/probe/version.h"

#include "provider/probe/runner.h"

namespace morvellan_server::provider::probe {

std::optional<std::string> parse_version(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    std::size_t at = 0;
    while ((at = text.find_first_not_of(kSpace, at)) != std::string_view::npos) {
        const std::size_t end = std::min(text.find_first_of(kSpace, at), text.size());
        std::string_view word = text.substr(at, end - at);
        at = end;
        while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
        if (!word.empty() && word.front() >= '0' && word.front() <= '9') return std::string(word);
    }
    return std::nullopt;
}

std::optional<std::string> cli_version(types::AgentKind kind) {
    auto output = run_cli(kind, {"--version"});
    if (!output || !output->success) return std::nullopt;
    return parse_version(output->stdout_text);
}

void log_cli_version(types::AgentKind kind) { log_cli_version(kind, logging::files::agents_sink()); }

void log_cli_version(types::AgentKind kind, logging::files::LogSink& sink) {
    const std::string version = cli_version(kind).value_or("unknown");
    logging::files::LogContext context;
    context.agent_kind = kind;
    sink.log(logging::LogLevel::Info, "cli", context,
             logging::files::text_body(std::string(types::debug_name(kind)) + " " + version));
}

}  // namespace morvellan_server::provider::probe
