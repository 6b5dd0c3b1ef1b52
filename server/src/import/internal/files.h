// What the readers share about the files they read: how a path is shown, and reading only regular
// files, line by line or whole, within bounds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "system/fs/read_file.h"

namespace morvellan_server::import {

// A line past this is unparsable; the file goes on.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
// A file read whole (a one-object chat file) past this is not read.
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{256} << 20;
// A small text file that names a folder.
inline constexpr std::size_t kMaxNoteBytes = std::size_t{64} << 10;

// The path as log text, bytes that are not UTF-8 replaced.
std::string shown(const std::filesystem::path& path);

// The file opened for reading when it is a regular one (never waiting on a FIFO); else the
// system's error text, or "not a regular file".
Result<system::fs::RegularFile> open_regular(const std::filesystem::path& path);

// The file's lines (none for one past kMaxLineBytes), after the file is known to be a regular one;
// the error text otherwise, or when a byte is not UTF-8.
Status read_lines(const std::filesystem::path& path, const std::function<void(std::optional<std::string_view>)>& line);

// The whole regular file as UTF-8 text, of at most `max_bytes`; the error text otherwise.
Result<std::string> read_text(const std::filesystem::path& path, std::size_t max_bytes);

// The entries of a folder in listing order; empty when it cannot be listed. Entries the listing
// reports as errors end it there.
std::vector<std::filesystem::directory_entry> list_folder(const std::filesystem::path& folder);

}  // namespace morvellan_server::import
