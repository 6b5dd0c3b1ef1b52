#include "provider/cli_info/antigravity.h"

#include "provider/probe/runner.h"
#include "provider/probe/text.h"
#include "system/lines.h"

namespace morvellan_server::provider::cli_info {

std::vector<ModelOption> antigravity_models() {
    auto output = probe::run_cli(types::AgentKind::Antigravity, {"models"});
    if (!output || !output->success) return {};
    return parse_antigravity_models(output->stdout_text);
}

std::vector<ModelOption> parse_antigravity_models(std::string_view output) {
    std::vector<ModelOption> options;
    for (std::string_view line : system::Lines(output)) {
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
