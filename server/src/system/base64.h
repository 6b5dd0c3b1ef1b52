// Base64 with the standard alphabet and "=" padding, on one unbroken line.
#pragma once

#include <string>
#include <string_view>

namespace morvellan_server::system {

std::string base64(std::string_view bytes);

}  // namespace morvellan_server::system
