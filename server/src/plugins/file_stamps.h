// What a plugin's listing read, file by file, so that the next listing can keep what it made when
// none of those files has changed since: every turn start lists every plugin.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morvellan_server::plugins {

// One path as stat saw it (links followed): missing, or its identity, kind, size and times.
struct FileStamp {
    std::string path;
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of what `info` describes, or of a path that is not there.
FileStamp stamp_of(std::string path, const struct stat& info);
FileStamp missing_stamp(std::string path);
// The path's stamp now; a path stat cannot read counts as missing.
FileStamp stamp_now(std::string path);

struct FileStamps {
    std::vector<FileStamp> files;
    // A file written in the last moments may be written again within the file system's time
    // resolution without its stamp changing: such a reading is never kept.
    bool settled() const;
    // Every file still has the stamp it had.
    bool unchanged() const;
};

}  // namespace morvellan_server::plugins
