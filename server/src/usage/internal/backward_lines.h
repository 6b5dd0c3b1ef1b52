// The lines of an open file from its last to its first, read in chunks from the end, so that a
// search for the newest matching line never reads a whole file forward.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "system/fs/read_file.h"

namespace morvellan_server::usage {

// Hands each line (without its "\n") to `found` from the file's end toward its start until it
// returns true; gives whether it did. Each read takes `chunk` bytes before the last; a line longer
// than `max_line` is passed over unseen and never held whole, so memory stays at about
// chunk + max_line. A read error ends the search.
bool find_line_backwards(const system::fs::RegularFile& file, std::size_t chunk, std::size_t max_line,
                         const std::function<bool(std::string_view line)>& found);

}  // namespace morvellan_server::usage
