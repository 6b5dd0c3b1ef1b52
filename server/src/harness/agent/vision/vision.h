// Images for chat models that cannot see them: a second model, the vision model, describes them
// and its description (or why it could not) goes into the message's text.
#pragma once

#include <string_view>
#include <vector>

#include "json/value.h"
#include "provider/api/image_in.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::vision {

inline constexpr std::string_view kLogTarget = "morvellan_server::harness::agent::vision";

// What the vision model is asked to do, before the user's text.
inline constexpr std::string_view kVisionInstruction =
    "Another model, which cannot see images, will answer the user's message below from your description of the "
    "attached images. Describe each image fully: transcribe every piece of visible text exactly, including code, "
    "settings, field names and values, labels and error messages, and describe the layout and anything else that "
    "could matter to the answer. Do not answer the message yourself.";

// One {"type":"image_url","image_url":{"url":"data:<type>;base64,<data>"}} part per image, in order.
json::Value image_parts(const std::vector<provider::api::ImageIn>& images);

// The `content` of a user message with text and images: the text alone without images; the text
// part and the image parts without a vision model; else the text followed by the vision model's
// description, or by a note saying why there is none. Never fails; the answer's body waits at
// most the idle limit for each byte and is read up to the body cap.
json::Value describe_images(turn::AgentTurn& turn, std::string_view text,
                            const std::vector<provider::api::ImageIn>& images);

}  // namespace morvellan_server::harness::agent::vision
