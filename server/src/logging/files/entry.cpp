#include "logging/files/entry.h"

#include "logging/writer.h"

namespace morvellan_server::logging::files {

LogEntry dropped_entry(std::uint64_t n, const LogEntry& next) {
    LogEntry e;
    e.body = text_body(dropped_text(n));
    e.agent_kind = next.agent_kind;
    e.file_name = next.file_name;
    e.time = next.time;
    e.level = LogLevel::Warning;
    return e;
}

}  // namespace morvellan_server::logging::files
