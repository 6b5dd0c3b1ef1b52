// The wait a "Retry-After" header asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvellan_server::harness::agent::request {

// Seconds: decimal digits (an optional "+" before them) that fit 64 bits, else the seconds until
// an HTTP date (0 once it has passed); none for anything else, negative and fractional numbers
// included. White space around the text is ignored.
std::optional<std::uint64_t> retry_after_seconds(std::string_view header);

}  // namespace morvellan_server::harness::agent::request
