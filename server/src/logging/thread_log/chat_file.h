// One chat's log file: an optional header above the marker line, then the log lines. Cutting it
// back rewrites it through a temporary sibling and a rename, so a crash never truncates it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "logging/files/buffered_file.h"
#include "result.h"

namespace morvellan_server::logging::thread_log {

inline constexpr std::string_view kMarker = "== Chat log ==";
inline constexpr std::uint64_t kCutAbove = 4 * 1024 * 1024;  // a file past this is cut back
inline constexpr std::uint64_t kKeptAfterCut = 2 * 1024 * 1024;
inline constexpr std::uint64_t kKeptWithHeader = 4 * 1024 * 1024;

struct SplitLog {
    std::optional<std::string_view> header;  // up to and including the marker line's line break
    std::string_view log;
};

// Looks for the first line break, marker and line break; without one all of it is log lines.
SplitLog split_header(std::string_view content);

// The last `keep` bytes of log lines, from the first line break in them on; empty without one.
std::string_view keep_tail(std::string_view log, std::uint64_t keep);

class ChatFile {
public:
    explicit ChatFile(std::filesystem::path path) : file_(std::move(path)) {}

    // One line: opens a closed file, cuts back one past the limit, and drops the line when the
    // file stays closed.
    void write_line(std::string_view line);

    // The header (when given, in place of the old one) and at most `keep` bytes of log lines as
    // the whole file. On success the file is open again; on failure it stays closed.
    Status rewrite_with_header(const std::optional<std::string>& header, std::uint64_t keep);

    void reopen() { file_.open(); }
    void flush() { file_.flush(); }
    void close() { file_.close(); }
    bool is_open() const { return file_.is_open(); }
    const std::filesystem::path& path() const { return file_.path(); }

private:
    files::BufferedFile file_;
};

}  // namespace morvellan_server::logging::thread_log
