// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

#include "result.h"

namespace morvellan_server::system {

// Writes every byte, again after short writes and interruptions; the failure is the system's text.
Status write_all(int fd, std::string_view bytes);

}  // namespace morvellan_server::system
