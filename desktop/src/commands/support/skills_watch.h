// The skills folder's watch for the page: a listing of the skills sent on the page's channel once
// each burst of changes in the folder has settled.
#pragma once

#include <string>

#include "command_table/page.h"
#include "result.h"
#include "skills/listing.h"

namespace morvellan_server {
class Server;
}

namespace morvellan::commands::support {

// The skills folder of the current settings as `dir`, and every skill in it, enabled or not.
morvellan_server::skills::SkillsListing skills_listing(const morvellan_server::Server& server);

// Replaces the skills watch in the server's slot. The one held is stopped first, so a failure leaves
// none: "Could not watch {folder}: {cause}", or the watcher's or the system's text. Each settled
// burst then sends a listing of the folder the settings name at that moment, with `dir` as given.
morvellan_server::Status start_skills_watch(morvellan_server::Server& server, std::string dir,
                                            command_table::Channel channel);

}  // namespace morvellan::commands::support
