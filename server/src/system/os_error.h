// Errors of system calls, written as the system's own text followed by " (os error N)".
#pragma once

#include <string>

#include "result.h"

namespace morvellan_server::system {

std::string os_error_text(int error_number);
Error os_error(int error_number);

}  // namespace morvellan_server::system
