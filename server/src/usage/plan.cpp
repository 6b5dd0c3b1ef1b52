#include "usage/plan.h"

namespace morvellan_server::usage {

std::optional<std::string> claude_plan() { return std::nullopt; }

}  // namespace morvellan_server::usage
