#include "provider/cli_info/antigravity.h"

#include "provider/probe/runner.h"
#include "provider/probe/text.h"

namespace morvellan_server::provider::cli_info {

std::vector<ModelOption> antigravity_models() {
    auto output = probe::run_cli(types::AgentKind::Antigravity, {"models"});
    if (!output || !output->success) return {};
    return parse_antigravity_models(output->stdout_text);
}

std::vector<ModelOption> parse_antigravity_models(std::string_view output) {
    std::vector<ModelOption> options;
    while (!output.empty()) {
        const std::size_t end = std::min(output.find('\n'), output.size());
        std::string_view line = output.substr(0, end);
        output.remove_prefix(std::min(end + 1, output.size()));
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        ModelOption option;
        option.id = std::string(probe::trim_white(line.substr(0, tab)));
        option.label = std::string(probe::trim_white(line.substr(tab + 1)));
        options.push_back(std::move(option));
    }
    return options;
}

}  // namespace morvellan_server::provider::cli_info
