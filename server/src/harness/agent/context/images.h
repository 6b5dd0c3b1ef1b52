// The images of the user's message: its image attachments read into the records the built-in
// agent's request carries.
#pragma once

#include <cstdint>
#include <vector>

#include "provider/api/image_in.h"
#include "result.h"
#include "types/attachment.h"

namespace morvellan_server::harness::agent::context {

// The largest image a message may carry.
inline constexpr std::uintmax_t kMaxImageBytes = 5'242'880;

// The image attachments read into images, in order; files and folders are passed over. The first
// failure: "Not an image", "{name}: {error}", or "{name} is larger than 5 MB".
Result<std::vector<provider::api::ImageIn>> attachment_image(const std::vector<types::Attachment>& attachments);

}  // namespace morvellan_server::harness::agent::context
