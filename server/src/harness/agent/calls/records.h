// What running a tool call yields, and the stamp of a file the model read or wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvellan_server::harness::agent::calls {

struct ToolResult {
    bool error = false;  // the text says what went wrong
    std::string text;
    bool operator==(const ToolResult&) const = default;
};

// Two stamps are equal when both parts are.
struct FileStamp {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

}  // namespace morvellan_server::harness::agent::calls
