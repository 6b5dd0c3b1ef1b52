#include "settings/agent_map.h"

#include "json/codec.h"

namespace morvellan_server::settings {

bool deserialize_agent_map(json::Reader& reader, AgentMap& out) { return json::read(reader, out); }

}  // namespace morvellan_server::settings
