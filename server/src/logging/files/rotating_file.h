// A size-limited log file with numbered copies: past the limit, the next line moves the file to
// copy 1 (older copies shift up, the oldest is dropped) and starts a new file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "logging/files/buffered_file.h"

namespace morvellan_server::logging::files {

inline constexpr std::uint64_t kRotateAt = 5 * 1024 * 1024;
inline constexpr int kCopiesKept = 5;

// "agent-codex.log" -> "agent-codex.3.log".
std::filesystem::path numbered_copy(const std::filesystem::path& path, int number);

// Owned by one writer thread. Every file-system error is swallowed: a line that cannot be
// written is dropped and the next one tries again.
class RotatingFile {
public:
    explicit RotatingFile(std::filesystem::path path, std::uint64_t limit = kRotateAt, int copies = kCopiesKept)
        : file_(std::move(path)), limit_(limit), copies_(copies) {}

    void append(std::string_view line);
    void flush() { file_.flush(); }

    const std::filesystem::path& path() const { return file_.path(); }

private:
    void rotate();

    BufferedFile file_;
    std::uint64_t limit_;
    int copies_;
};

}  // namespace morvellan_server::logging::files
