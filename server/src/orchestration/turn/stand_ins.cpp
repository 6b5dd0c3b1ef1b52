#include "orchestration/turn/stand_ins.h"

#include "logging/log.h"
#include "provider/api/turn/turn.h"

namespace morvellan_server::orchestration::turn::stand_ins {

void take_checkpoint(const std::filesystem::path&, std::string_view, std::string_view) {}

std::optional<types::TurnTrees> snapshot_turn_end(const std::filesystem::path&, std::string_view, std::string_view,
                                                  const std::vector<std::string>&) {
    return std::nullopt;
}

void take_turn_checkpoint(std::string_view, std::string_view) {}

void switch_to_mentioned_agent(std::string_view, std::string_view) {}

}  // namespace morvellan_server::orchestration::turn::stand_ins
