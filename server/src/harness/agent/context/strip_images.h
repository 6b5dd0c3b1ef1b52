// Image parts of a chat message replaced by a note, for models that cannot read images.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/value_fwd.h"

namespace morvellan_server::harness::agent::context {

// When the message's `content` is a list holding "image_url" parts, it becomes one text: the
// parts' `text` members joined with line feeds, two line feeds and "(The user attached an image,
// which <provider> cannot read, so it was left out. Tell the user.)" (plural for two or more).
// Returns how many image parts went; 0 leaves the message as it was.
std::size_t strip_images(json::Value& message, std::string_view provider);

}  // namespace morvellan_server::harness::agent::context
