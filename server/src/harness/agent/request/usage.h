// The stream's usage report as one "api.usage" event.
#pragma once

#include <cstdint>

#include "json/value_fwd.h"

namespace morvellan_server::harness::agent::request {

// Writes {"type":"api.usage"} with a new `id` and the `input`, `cacheRead`, `cacheWrite`,
// `output` and `context` counts read from the usage object (a count that is not a non-negative
// whole number is 0); returns prompt plus output tokens.
std::uint64_t report_usage(const json::Value& usage);

}  // namespace morvellan_server::harness::agent::request
