// Mirroring a skill's folder into a CLI's skills copy, and removing what is stale there.
#pragma once

#include <filesystem>

#include "result.h"

namespace morvellan_server::skills {

// Mirrors the source tree into the target: folders and regular files only, each file's rwx bits
// kept (never set-id bits). A file whose bytes did not change is left alone; a changed one is
// written to "<uuid>.part" beside it and renamed over it. Target entries with no source entry of
// their name (".part" files of a broken copy too) are removed. A link is followed only when its
// real target lies inside the source's real folder, and a folder only when it is not one of those
// being copied (no loops); anything else (links out, FIFOs, devices, sockets) is skipped with a
// warning. Fails with the first file-system error.
Status copy_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes the path as a folder tree (a link as the link alone), else as a file; the error of the
// second attempt when both fail.
Status remove_path(const std::filesystem::path& path);

}  // namespace morvellan_server::skills
