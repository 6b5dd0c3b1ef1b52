// Base64 with the standard alphabet and "=" padding, on one unbroken line.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::system {

std::string base64(std::string_view bytes);

// The bytes of a canonical encoding: padding required, no stray bits in the last symbol, nothing
// outside the alphabet (no white space). Fails with "Invalid symbol {byte}, offset {i}.", "Invalid
// input length: {n}", "Invalid last symbol {byte}, offset {i}." or "Invalid padding", the byte in
// decimal.
Result<std::string> decode_base64(std::string_view text);

}  // namespace morvellan_server::system
