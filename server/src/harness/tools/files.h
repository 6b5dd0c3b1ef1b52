// The built-in agent's file tools (read_file, write_file, edit_file) and the text rules that the
// search and web tools share with them: how bytes become text, how text splits into lines, and
// what counts as a binary file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"
#include "system/fs/read_file.h"

namespace morvellan_server::harness::tools::files {

// A file is binary when its first kBinaryProbeBytes bytes (all, when shorter) hold a zero byte.
inline constexpr std::size_t kBinaryProbeBytes = 8192;
bool is_binary(std::string_view first_bytes);

// Bytes as text: every invalid UTF-8 sequence becomes one U+FFFD, nothing else changes (a
// byte-order mark stays).
std::string decode_text(std::string_view bytes);

// The line rule is system::Lines with CarriageReturn::BeforeFeed: a line feed ends its line, a
// carriage return right before it goes with it, a lone one stays. It works on bytes as well as on
// decoded text, since neither byte is ever part of a longer UTF-8 sequence or of an invalid one.
// The count of lines under that rule.
std::size_t count_lines(std::string_view text);

// The first `chars` characters (Unicode scalar values) of a decoded text.
std::string_view first_chars(std::string_view text, std::size_t chars);

// Opens a file for reading only when it is a regular file, without blocking on a FIFO or a device
// and with links followed. Failures are tool texts: "{path}: {system error}" when it cannot be
// opened, "{path} is not a regular file" for a folder, FIFO, socket or device.
Result<system::fs::RegularFile> open_regular(const std::filesystem::path& path);

// Defaults the dispatcher applies to read_file.
inline constexpr std::uint64_t kDefaultLimit = 2000;

// read_file: the numbered lines [offset, offset + limit) of a text file (offset counted from 1, 0
// taken as 1), each cut to 2000 characters, at most 39900 bytes after the first, and a note on
// how to read on. Streams the file: memory stays bounded by the lines shown.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t offset = 1,
                              std::uint64_t limit = kDefaultLimit);

// write_file: the content as the whole file, through a temporary beside the real target that is
// renamed over it (links followed to their target; a replaced file keeps its mode). Creates the
// missing parent folders. "Created" or "Wrote", the display path and the line count.
Result<std::string> write_file(const std::filesystem::path& path, std::string_view content,
                               const std::filesystem::path& root);

// The largest file edit_file reads, which it holds in memory whole.
inline constexpr std::uint64_t kMaxEditBytes = std::uint64_t{64} << 20;

// edit_file: replaces the one occurrence of old_string (every one with replace_all) and writes the
// file as write_file does. Never creates a file. A file over kMaxEditBytes is refused with
// "{path} is larger than the 64 MiB that edit_file edits; change it with a bash command instead".
Result<std::string> edit_file(const std::filesystem::path& path, std::string_view old_string,
                              std::string_view new_string, bool replace_all, const std::filesystem::path& root);

}  // namespace morvellan_server::harness::tools::files
