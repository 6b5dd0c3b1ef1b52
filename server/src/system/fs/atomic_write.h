// Whole-file writes that a reader never sees half done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::system::fs {

// The permission bits a replaced file comes out with.
enum class FileMode : std::uint8_t {
    KeepExisting,  // a replaced regular file keeps its bits (a script stays executable)
    OwnerOnly,     // always 0600: a file that holds a secret
};

// Writes the bytes to a new owner-only temporary beside the target, flushes it to the disk and
// renames it over the target, so the target holds either its old or its new bytes in full. A
// regular file that is replaced keeps its permission bits unless `mode` says owner-only; a new
// file is 0600. A symbolic link in the target's place is replaced, its target untouched. Missing
// parent folders are created (owner-only). On failure the temporary is removed and the target is
// untouched; after a success, temporaries that an interrupted earlier write of the same target left
// behind are removed too. Writes of one target must not overlap: callers serialise them.
// A target without a file name fails with "No config folder"; other failures give the system's
// error text.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         FileMode mode = FileMode::KeepExisting);

// The file's whole content, or none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// write_file_atomic, unless the file already holds exactly these bytes: true when it wrote. The
// same rule on overlapping writes holds.
Result<bool> write_file_if_changed(const std::filesystem::path& target, std::string_view bytes);

// Whether the name is one of the temporaries write_file_atomic makes for a target of that name.
bool is_temporary_for(std::string_view name, std::string_view target_name);

}  // namespace morvellan_server::system::fs
