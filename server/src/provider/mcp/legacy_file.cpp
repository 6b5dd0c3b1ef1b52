#include "provider/mcp/legacy_file.h"

#include "json/ordered_codec.h"
#include "json/record.h"

namespace morvellan_server::provider::mcp {

MV_JSON_RECORD(LegacyServersFile) {
    static const auto d = json::record<LegacyServersFile>(
        "LegacyServersFile", {
                                 json::defaulted<&LegacyServersFile::mcpServers>("mcpServers"),
                             });
    return d;
}

Result<std::map<std::string, json::OrderedValue>> legacy_servers_file_from_json(std::string_view text) {
    auto file = MV_TRY(json::from_text<LegacyServersFile>(text));
    return std::move(file.mcpServers);
}

}  // namespace morvellan_server::provider::mcp
