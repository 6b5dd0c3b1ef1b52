// A step's token counts as OpenCode reports them, in both forms: input, output, reasoning and
// cache {read, write}, each a count (0 when absent or not one).
#pragma once

#include <string>

#include "json/value_fwd.h"
#include "provider/parsed/parsed_event.h"

namespace morvellan_server::provider::opencode {

// Output counts the reasoning too; the context is the input with both cache counts.
parsed::Usage step_usage(std::string key, const json::Value& tokens);

}  // namespace morvellan_server::provider::opencode
