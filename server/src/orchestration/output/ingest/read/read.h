// One output line of an agent as parsed events: the kind's parser, then the chat's access mode
// on every approval request.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/parsed/parsed_event.h"
#include "provider/turn/parse_context.h"
#include "types/agent_kind.h"

namespace morvellan_server::orchestration::output::ingest::read {

using provider::parsed::ParsedEvent;
using provider::turn::ParseContext;

// The kind's parser and its access-mode rule, taken from the agent layer in one trip, so the
// rule that answers a request is the one of the description that parsed the line. An approval
// request the access mode allows becomes AutoResolved (still checked against the rules by the
// reader); every other event comes back as it was.
std::vector<ParsedEvent> parse_agent_line(types::AgentKind kind, const json::Value& line, const ParseContext& context,
                                          std::string_view reply_id);

// Whether every path lies in the project folder, compared as real paths: "~/" is the home
// folder, a relative path is taken from the project folder, links are followed, and a path that
// does not exist yet resolves through its nearest existing ancestor, where any ".." in the rest
// makes it outside. An empty list is inside; an empty path, a NUL byte, or a project folder that
// does not resolve make it outside.
bool paths_inside(const std::vector<std::string>& paths, std::string_view project_folder,
                  const std::optional<std::filesystem::path>& home);

}  // namespace morvellan_server::orchestration::output::ingest::read
