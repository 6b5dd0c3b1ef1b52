// Replacing a file's whole content so that a reader, or a kill at any moment, finds either the old
// bytes or the new ones in full.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "result.h"

namespace morvellan_server::harness::tools::files::internal {

// Writes the pieces, one after the other, to a new temporary beside the target, flushes it and
// renames it over the target. A replaced file keeps its permission bits; a new one gets 0666 less the umask. A hard
// link to the old file keeps the old content. After a success, the temporaries that killed writes
// of the target left are removed; they carry the program's name, so no file of the user's is taken
// for one. The failure is the system's error text.
Status replace_file(const std::filesystem::path& target, std::initializer_list<std::string_view> pieces);

}  // namespace morvellan_server::harness::tools::files::internal
