#include "harness/agent/context/strip_images.h"

#include <string>

#include "json/lenient.h"
#include "json/value.h"

namespace morvellan_server::harness::agent::context {

std::size_t strip_images(json::Value& message, std::string_view provider) {
    if (!message.is_object()) return 0;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return 0;
    std::size_t images = 0;
    for (const json::Value& part : *content) {
        const std::string* type = json::lenient::text(part, "type");
        if (type != nullptr && *type == "image_url") ++images;
    }
    if (images == 0) return 0;
    std::string text;
    bool first = true;
    for (const json::Value& part : *content) {
        const std::string* fragment = json::lenient::text(part, "text");
        if (fragment == nullptr) continue;
        if (!first) text.push_back('\n');
        text += *fragment;
        first = false;
    }
    const bool one = images == 1;
    text += "\n\n(The user attached ";
    text += one ? "an image, which " : "images, which ";
    text += provider;
    text += " cannot read, so ";
    text += one ? "it was" : "they were";
    text += " left out. Tell the user.)";
    *content = std::move(text);
    return images;
}

}  // namespace morvellan_server::harness::agent::context
