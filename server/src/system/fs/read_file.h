// Reading a whole text file into memory, and opening a file only when it is a regular one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::system::fs {

// read_whole_file's bytes, and none unless they are UTF-8 text.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// What a symbolic link in the file's own place does: lead to its target, or make the open fail.
enum class Links : std::uint8_t { Follow, Refuse };

// An open regular file (its descriptor is close-on-exec and blocking), closed when it goes away.
class RegularFile {
public:
    RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    int descriptor() const { return fd_; }
    // The size the file had when it was opened.
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The file opened for reading when it is a regular file, else none. The open itself never
// blocks: a FIFO without a writer, a device or a folder gives none at once.
std::optional<RegularFile> open_regular_file(const std::filesystem::path& path, Links links);

// open_regular_file for a name inside an open folder (a walk's files, at any depth).
std::optional<RegularFile> open_regular_file_at(int folder_fd, const char* name, Links links);

// The bytes of a regular file of at most max_bytes (one that is larger, or grows past the bound
// while it is read, gives none); none for anything open_regular_file refuses. The caller checks
// the encoding.
std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, Links links);

// read_regular_file for a name inside an open folder.
std::optional<std::string> read_regular_file_at(int folder_fd, const char* name, std::size_t max_bytes, Links links);

// read_regular_file's reading of a file already open, from where its offset stands.
std::optional<std::string> read_open_file(const RegularFile& file, std::size_t max_bytes);

// The lines of an open file from where its offset stands, read in pieces so that the file is never
// held whole: each line, without its "\n" and one "\r" before it, goes to `line`; one longer than
// `max_line_bytes` goes as none. A last line without "\n" counts. Fails with the system's text, or
// kNotUtf8 when a byte of the file is not UTF-8 (lines before it have been handed on).
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
Status read_utf8_lines(const RegularFile& file, std::size_t max_line_bytes,
                       const std::function<void(std::optional<std::string_view> line)>& line);

// read_utf8_lines reading `piece_bytes` at a time (at least 4), stopping without an error after a
// line for which `line` returns false.
Status read_utf8_lines_until(const RegularFile& file, std::size_t max_line_bytes, std::size_t piece_bytes,
                             const std::function<bool(std::optional<std::string_view> line)>& line);

}  // namespace morvellan_server::system::fs
