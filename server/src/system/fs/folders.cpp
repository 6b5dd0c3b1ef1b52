#include "system/fs/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "system/os_error.h"

namespace morvellan_server::system::fs {

Status create_private_folders(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return os_error(ENOTDIR);
    }
    if (errno != ENOENT) return os_error(errno);
    const std::filesystem::path parent = folder.parent_path();
    if (parent != folder) {
        MV_TRY(create_private_folders(parent));
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    const int error = errno;
    // Made by someone else in the meantime.
    if (error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return os_error(error);
}

}  // namespace morvellan_server::system::fs
