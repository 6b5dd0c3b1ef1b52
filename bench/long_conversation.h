// The conversation of a long api chat, for the benches of what a turn does with it: user texts,
// assistant answers with tool calls, and tool results, a few hundred bytes each.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "json/value.h"

namespace morvellan_bench {

inline std::vector<morvellan_server::json::Value> long_conversation(int messages) {
    using morvellan_server::json::Value;
    std::vector<Value> out;
    out.reserve(static_cast<std::size_t>(messages));
    const std::string words = "The file src/main.cpp opens the store, reads the settings and starts the server. ";
    for (int i = 0; i < messages; ++i) {
        switch (i % 3) {
            case 0: out.push_back({{"role", "user"}, {"content", words + words}}); break;
            case 1:
                out.push_back(
                    {{"role", "assistant"},
                     {"content", words},
                     {"tool_calls",
                      Value::array(
                          {{{"id", "call_" + std::to_string(i)},
                            {"type", "function"},
                            {"function", {{"name", "read_file"}, {"arguments", R"({"path":"src/main.cpp"})"}}}}})}});
                break;
            default:
                out.push_back(
                    {{"role", "tool"}, {"tool_call_id", "call_" + std::to_string(i - 1)}, {"content", words}});
        }
    }
    return out;
}

}  // namespace morvellan_bench
