// One custom agent: what the launches and the server's list read of it.
#pragma once

#include <optional>
#include <string>

namespace morvellan_server::agents {

struct CustomAgent {
    std::string name;
    std::string path;
    std::string instructions;  // the file's text after the front matter, untrimmed
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> model;  // a model id, or a provider, "/" and a model id
    bool primary = false;
    bool operator==(const CustomAgent&) const = default;
};

}  // namespace morvellan_server::agents
