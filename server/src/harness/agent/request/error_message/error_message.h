// The user's text for a failed call to a model service, from its status and its answer body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value_fwd.h"

namespace morvellan_server::harness::agent::request {

// The body's message (`error.message`, `error`, `message` or `detail`, the first that is a
// text; else the body text trimmed and cut to 300 characters). Status 0 (an error inside a
// stream) gives the message alone; otherwise "<message> (<status>).<hint>", or "The provider
// answered <status>.<hint>" when the message is empty. `body` is null for a body that did not
// parse. Never fails.
std::string error_message(std::uint16_t status, const json::Value& body, std::string_view text);

}  // namespace morvellan_server::harness::agent::request
