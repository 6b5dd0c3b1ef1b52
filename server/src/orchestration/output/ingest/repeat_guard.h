// Stops an agent that keeps making the same tool call with the same outcome and no file change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "types/tool_call.h"

namespace morvellan_server::orchestration::output::ingest {

inline constexpr std::uint64_t kRepeatLimit = 8;

struct RepeatGuard {
    struct Call {
        std::string name;
        std::string signature;  // name, NUL, summary
        bool file_changed = false;
    };
    std::optional<std::string> last_outcome;
    std::uint64_t run = 0;
    bool reset = false;
    std::map<std::string, Call, std::less<>> calls;  // open calls by tool call id

    // A call seen again keeps its first record.
    void tool_started(const types::ToolCall& call);
    // The tool's name when this outcome is the 8th identical one in a row, else none. A
    // successful call after a file change starts over.
    std::optional<std::string> tool_finished(std::string_view id, bool failed, std::optional<std::string_view> output);
    // A file changed: the run starts over at the next successful call, and so does every open
    // call's outcome.
    void file_changed();
};

}  // namespace morvellan_server::orchestration::output::ingest
