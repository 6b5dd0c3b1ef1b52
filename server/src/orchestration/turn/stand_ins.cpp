#include "orchestration/turn/stand_ins.h"

#include "logging/log.h"
#include "provider/api/turn/turn.h"

namespace morvellan_server::orchestration::turn::stand_ins {

void switch_to_mentioned_agent(std::string_view, std::string_view) {}

}  // namespace morvellan_server::orchestration::turn::stand_ins
