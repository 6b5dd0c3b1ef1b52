// Undoing the attachment list that the agent-facing message text carries.
#pragma once

#include <string>
#include <string_view>

namespace morvellan_server::orchestration::messages::send {

// The text before the first "\n\nAttached:\n" (all of it when there is none), trailing white space removed.
std::string strip_attached_list(std::string_view text);

}  // namespace morvellan_server::orchestration::messages::send
