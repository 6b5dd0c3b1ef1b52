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
// The error of a failure of the database layer, with the prefix; a map for `MV_TRY_WITH`.
inline Error db_failure(Error&& error) { return fail(db_error_text(std::move(error))); }

}  // namespace morvellan_server::persistence
