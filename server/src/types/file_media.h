// What the interface may preview of a project's files: the size and kind of each path it asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/declare.h"

namespace morvellan_server::types {

enum class MediaKind : std::uint8_t { Image, Text, Other };
MV_JSON_ENUM(MediaKind);

struct FileMedia {
    std::string path;        // as the caller gave it, relative to the project folder
    std::string absolute;    // the project folder joined with `path`, invalid UTF-8 replaced
    std::uint64_t size = 0;  // 0 unless the entry describes a file of the project
    MediaKind kind = MediaKind::Other;
    bool operator==(const FileMedia&) const = default;
};
MV_JSON_RECORD(FileMedia);

// Larger pictures are not previewed.
inline constexpr std::uint64_t kImagePreviewLimit = 20u * 1024 * 1024;
// Entries come back for this many paths at most.
inline constexpr std::size_t kFileMediaLimit = 50;

// The kind a file name's extension gives at a size: pictures up to the preview limit, source and
// configuration files whatever their size, anything else "other".
MediaKind media_kind(std::string_view path, std::uint64_t size);

// One entry. Paths that are not plain relative paths, that enter `.git`, or that resolve (links
// followed) outside the project's real folder describe no file of the project: size 0, "other".
FileMedia file_media(const std::filesystem::path& project, std::string_view path);

// One entry for each of the first `kFileMediaLimit` paths, in the order given.
std::vector<FileMedia> file_media(const std::filesystem::path& project, const std::vector<std::string>& paths);

}  // namespace morvellan_server::types
