#include "provider/mcp/mcp_tool.h"

#include "json/record.h"

namespace morvellan_server::provider::mcp {

// The bridge's messages name the record by its array form even where an object was expected.
MV_JSON_RECORD(McpTool) {
    static const auto d = json::record_named("struct McpTool with 6 elements", "struct McpTool with 6 elements",
                                             {
                                                 json::required<&McpTool::name>("name"),
                                                 json::required<&McpTool::server>("server"),
                                                 json::required<&McpTool::tool>("tool"),
                                                 json::required<&McpTool::description>("description"),
                                                 json::required<&McpTool::parameters>("parameters"),
                                                 json::required<&McpTool::readOnly>("readOnly"),
                                             });
    return d;
}

json::Value McpTool::to_value() const {
    json::Value value = json::Value::object();
    value["description"] = description;
    value["name"] = name;
    value["parameters"] = parameters;
    value["readOnly"] = readOnly;
    value["server"] = server;
    value["tool"] = tool;
    return value;
}

}  // namespace morvellan_server::provider::mcp
