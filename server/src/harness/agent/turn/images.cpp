#include "harness/agent/turn/images.h"

#include "json/lenient.h"

namespace morvellan_server::harness::agent::turn {

std::optional<provider::api::ImageIn> image_from_json(const json::Value& value) {
    const std::string* media_type = json::lenient::text(value, "mediaType");
    const std::string* data = json::lenient::text(value, "data");
    if (media_type == nullptr || data == nullptr) return std::nullopt;
    return provider::api::ImageIn{.mediaType = *media_type, .data = *data};
}

std::vector<provider::api::ImageIn> steer_images(const json::Value& line) {
    std::vector<provider::api::ImageIn> images;
    const json::Value* list = json::lenient::member(line, "images");
    if (list == nullptr || !list->is_array()) return images;
    for (const json::Value& entry : *list)
        if (auto image = image_from_json(entry)) images.push_back(std::move(*image));
    return images;
}

}  // namespace morvellan_server::harness::agent::turn
