// A file opened for appending, written through an 8 KiB buffer, that knows its size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvellan_server::logging::files {

inline constexpr std::size_t kFileBuffer = 8192;

class BufferedFile {
public:
    explicit BufferedFile(std::filesystem::path path) : path_(std::move(path)) {}
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;
    BufferedFile(BufferedFile&& other) noexcept;
    BufferedFile& operator=(BufferedFile&& other) noexcept;
    ~BufferedFile() { close(); }

    // Opens for appending, creating the file (mode 0600); the size becomes the file's length.
    bool open();
    bool is_open() const { return fd_ >= 0; }
    // Writes the buffer out and closes.
    void close();
    // False when the buffer could not be written out.
    bool flush();
    // One line and a line feed; the size grows when the bytes were taken.
    bool write_line(std::string_view line);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t size_ = 0;
};

}  // namespace morvellan_server::logging::files
