// The one form in which store operations report failures: "Database error: " and the cause.
#pragma once

#include <string>
#include <system_error>

#include "result.h"

namespace morvellan_server::persistence {

inline constexpr std::string_view kDbErrorPrefix = "Database error: ";

// From a failure of the database layer (its message is the layer's own description).
std::string db_error_text(Error&& error);
// From a file-system failure: the system's text, then " (os error N)".
std::string db_error_text(const std::error_code& error);

}  // namespace morvellan_server::persistence
