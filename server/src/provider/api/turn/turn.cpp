#include "provider/api/turn/turn.h"

#include <algorithm>

#include "json/codec.h"

namespace morvellan_server::provider::api::turn {

std::vector<std::string> bridge_args() { return {"--api-bridge"}; }

std::string start_turn(const provider::turn::LaunchInput& input) {
    const json::Value request = {{"images", json::to_value(input.images)}, {"text", input.text}, {"type", "start"}};
    return json::write_text(request);
}

std::string send_input(std::string_view text, const std::vector<ImageIn>& images) {
    if (text == "/compact") return json::write_text(json::Value{{"type", "compact"}});
    const json::Value line = {{"images", json::to_value(images)}, {"text", std::string(text)}, {"type", "steer"}};
    return json::write_text(line);
}

std::string compact_window(std::uint64_t window) {
    return json::write_text(json::Value{{"type", "compactWindow"}, {"window", window}});
}

std::vector<parsed::ParsedEvent> parse_line(const json::Value&, const provider::turn::ParseContext&, std::string_view) {
    return {};
}

void probe_providers(const std::vector<config::ApiProvider>& providers, probe::AgentStatus& status) {
    if (providers.empty()) {
        status.installed = false;
        status.signedIn = false;
        status.detail = "Add a provider in Settings → API Providers";
        return;
    }
    const bool any_on = std::any_of(providers.begin(), providers.end(), [](const auto& p) { return p.enabled; });
    status.installed = any_on;
    status.signedIn = any_on;
    if (!any_on)
        status.detail = "Every API provider is turned off";
    else if (providers.size() == 1)
        status.detail = "1 provider";
    else
        status.detail = std::to_string(providers.size()) + " providers";
}

void probe(probe::AgentStatus& status) { probe_providers({}, status); }

}  // namespace morvellan_server::provider::api::turn
