// A user message handed to a live agent: the element of a turn's steering queue and queued list.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "provider/api/image_in.h"
#include "types/attachment.h"

namespace morvellan_server::orchestration::turn::process {

struct InputMessage {
    std::string id;
    std::string text;
    std::vector<types::Attachment> attachments;
    std::vector<provider::api::ImageIn> images;  // the image attachments' contents
    bool operator==(const InputMessage&) const = default;
};

// First in, first out, behind its own lock.
struct MessageQueue {
    std::mutex lock;
    std::deque<InputMessage> items;
};

}  // namespace morvellan_server::orchestration::turn::process
