// Random (version 4) UUIDs in their lower-case text form.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvellan_server::system {

std::string new_uuid();

// `count` UUIDs from one read of the kernel's random source, for a copy that renames many records
// at once; each as new_uuid's.
std::vector<std::string> new_uuids(std::size_t count);

}  // namespace morvellan_server::system
