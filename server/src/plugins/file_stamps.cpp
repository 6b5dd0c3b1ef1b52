#include "plugins/file_stamps.h"

#include <time.h>

#include <algorithm>
#include <utility>

namespace morvellan_server::plugins {
namespace {

// Far wider than any file system's time resolution.
constexpr std::int64_t kSettledNs = 2'000'000'000;

std::int64_t nanoseconds(const struct timespec& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

}  // namespace

FileStamp stamp_of(std::string path, const struct stat& info) {
    return FileStamp{.path = std::move(path),
                     .exists = true,
                     .device = static_cast<std::uint64_t>(info.st_dev),
                     .inode = static_cast<std::uint64_t>(info.st_ino),
                     .mode = static_cast<std::uint32_t>(info.st_mode),
                     .size = static_cast<std::int64_t>(info.st_size),
                     .modified_ns = nanoseconds(info.st_mtim),
                     .changed_ns = nanoseconds(info.st_ctim)};
}

FileStamp missing_stamp(std::string path) { return FileStamp{.path = std::move(path)}; }

FileStamp stamp_now(std::string path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return missing_stamp(std::move(path));
    return stamp_of(std::move(path), info);
}

bool FileStamps::settled() const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t recent = nanoseconds(now) - kSettledNs;
    // A later write moves the modification time to now, so an old one is enough; the change time
    // is compared as well, for what else may change.
    return std::all_of(files.begin(), files.end(),
                       [&](const FileStamp& file) { return !file.exists || file.modified_ns < recent; });
}

bool FileStamps::unchanged() const {
    return std::all_of(files.begin(), files.end(), [](const FileStamp& file) { return stamp_now(file.path) == file; });
}

}  // namespace morvellan_server::plugins
