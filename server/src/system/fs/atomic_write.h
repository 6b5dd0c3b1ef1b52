// Whole-file writes that a reader never sees half done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// write_file_atomic of a file that must be new: the bytes go to the first of the names
// `name_for(1)`, `name_for(2)`, … that nothing in the folder holds (a link or folder counts as
// held), claimed in one step, so that two writers at once never share a file or overwrite one.
// Missing folders are created owner-only; the file is 0600. The path written, or the system's
// error text.
Result<std::filesystem::path> write_new_file_atomic(const std::filesystem::path& folder,
                                                    const std::function<std::string(std::size_t)>& name_for,
                                                    std::string_view bytes);

// The file's whole content, or none when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// write_file_atomic, unless the file already holds exactly these bytes: true when it wrote. The
// same rule on overlapping writes holds.
Result<bool> write_file_if_changed(const std::filesystem::path& target, std::string_view bytes);

// A new file beside a target, written and then renamed over it.
struct Temporary {
    int fd = -1;
    std::string path;
};

// Makes a new owner-only temporary of its own (O_EXCL, close-on-exec) beside the target, named
// "<name>.XXXXXX.tmp", or "<name>.<tag>.XXXXXX.tmp" with a tag, the X's random letters and digits.
// The descriptor holds a lock on it, so remove_stale_temporaries leaves it alone until it is
// closed. The failure is the system's error text.
Result<Temporary> create_temporary(const std::filesystem::path& target, std::string_view tag = {});

// Whether the name is one of the temporaries create_temporary makes for a target of that name with
// that tag (none: those of write_file_atomic).
bool is_temporary_for(std::string_view name, std::string_view target_name, std::string_view tag = {});

// Removes the regular files in the folder that are temporaries of the target's name with that tag
// and that no open descriptor holds: what writes killed part-way left behind. A write in progress,
// in this process or another, keeps its temporary.
void remove_stale_temporaries(const std::filesystem::path& folder, std::string_view target_name,
                              std::string_view tag = {});

}  // namespace morvellan_server::system::fs
