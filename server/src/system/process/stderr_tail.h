// The tail kept of a child's standard error: its newest bytes within a bound.
#pragma once

#include <cstddef>
#include <string>

namespace morvellan_server::system::process {

// Keeps the tail within the bound, dropping its front up to a character boundary.
void keep_tail(std::string& tail, std::size_t limit);

}  // namespace morvellan_server::system::process
