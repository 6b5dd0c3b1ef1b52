#include "import/records.h"

#include <utility>

#include "json/record.h"
#include "logging/files/sink.h"
#include "utf8/space.h"

namespace morvellan_server::import {

MV_JSON_RECORD(ImportScan) {
    static const auto d =
        json::record<ImportScan>("ImportScan", {
                                                   json::required<&ImportScan::kind>("kind"),
                                                   json::required<&ImportScan::found>("found"),
                                                   json::required<&ImportScan::fresh>("new"),
                                                   json::required<&ImportScan::subagents>("subagents"),
                                               });
    return d;
}

void push_message(std::vector<ImportedMessage>& messages, types::Role role, std::string_view text,
                  std::int64_t created_at) {
    const std::string_view trimmed = utf8::trim_space(text);
    if (trimmed.empty()) return;
    if (role == types::Role::Assistant && !messages.empty() && messages.back().role == types::Role::Assistant) {
        std::string& into = messages.back().text;
        into += "\n\n";
        into += trimmed;
        return;
    }
    messages.push_back(ImportedMessage{std::string(trimmed), created_at, role});
}

bool usable_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128 || id.front() == '-') return false;
    for (const char c : id) {
        const bool fits =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!fits) return false;
    }
    return true;
}

void log_line(std::string text) {
    logging::files::imports_sink().log(logging::LogLevel::Info, kLogTarget, {},
                                       logging::files::text_body(std::move(text)));
}

}  // namespace morvellan_server::import
