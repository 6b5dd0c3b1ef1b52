// Random (version 4) UUIDs in their lower-case text form.
#pragma once

#include <string>

namespace morvellan_server::system {

std::string new_uuid();

}  // namespace morvellan_server::system
