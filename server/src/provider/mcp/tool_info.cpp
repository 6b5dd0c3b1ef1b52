#include "provider/mcp/tool_info.h"

#include "json/record.h"

namespace morvellan_server::provider::mcp {

MV_JSON_RECORD(ToolInfo) {
    static const auto d = json::record<ToolInfo>("ToolInfo", {
                                                                 json::required<&ToolInfo::name>("name"),
                                                                 json::required<&ToolInfo::description>("description"),
                                                             });
    return d;
}

Result<ToolCache> tool_cache_from_json(std::string_view text) { return json::from_text<ToolCache>(text); }

}  // namespace morvellan_server::provider::mcp
