// The images a steer line carries, read from its JSON.
#pragma once

#include <optional>
#include <vector>

#include "json/value_fwd.h"
#include "provider/api/image_in.h"

namespace morvellan_server::harness::agent::turn {

// An image when the value is an object whose `mediaType` and `data` are both texts (neither is
// examined further); nothing otherwise.
std::optional<provider::api::ImageIn> image_from_json(const json::Value& value);

// The images of a steer line's `images` list, entries that are no image dropped; none when the
// member is missing or no list.
std::vector<provider::api::ImageIn> steer_images(const json::Value& line);

}  // namespace morvellan_server::harness::agent::turn
