// The api kind's pieces of a turn as the dispatch and the status screens take them. The bridge's
// own lines and parser stand in here until the API bridge lands: they carry the text and images
// and read nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/api/config/providers.h"
#include "provider/api/image_in.h"
#include "provider/cli_info/records.h"
#include "provider/parsed/parsed_event.h"
#include "provider/probe/agent_status.h"
#include "provider/turn/launch_input.h"
#include "provider/turn/parse_context.h"

namespace morvellan_server::provider::api::turn {

// ["--api-bridge"].
std::vector<std::string> bridge_args();
// The bridge request, the first line of the process.
std::string start_turn(const provider::turn::LaunchInput& input);
// The compact request for "/compact", else a steer line with the text and images.
std::string send_input(std::string_view text, const std::vector<ImageIn>& images);
// The bridge's request to use a new compact window from now on.
std::string compact_window(std::uint64_t window);
// Nothing for every line here.
std::vector<parsed::ParsedEvent> parse_line(const json::Value& line, const provider::turn::ParseContext& context,
                                            std::string_view reply_id);

// The status from the providers, running nothing: none configured, all turned off, or the count
// of them ("1 provider", "2 providers") with at least one turned on.
void probe_providers(const std::vector<config::ApiProvider>& providers, probe::AgentStatus& status);
// The same for the configured providers; none are read here yet.
void probe(probe::AgentStatus& status);

}  // namespace morvellan_server::provider::api::turn
