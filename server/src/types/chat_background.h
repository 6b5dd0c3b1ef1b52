// The picture behind the chat view: none, one of the interface's own pictures, or a picture file.
#pragma once

#include <string>
#include <variant>

#include "json/declare.h"

namespace morvellan_server::types {

struct NoBackground {
    bool operator==(const NoBackground&) const = default;
};

struct PresetBackground {
    // The interface's identifier of the picture.
    std::string id;
    bool operator==(const PresetBackground&) const = default;
};

struct ImageBackground {
    std::string path;
    bool operator==(const ImageBackground&) const = default;
};

// The none variant is the default; a chat without a background of its own holds no value at all.
using ChatBackground = std::variant<NoBackground, PresetBackground, ImageBackground>;
MV_JSON_UNION(ChatBackground);

}  // namespace morvellan_server::types
