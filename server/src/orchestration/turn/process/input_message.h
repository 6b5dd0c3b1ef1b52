// A user message handed to a live agent: the element of a turn's steering queue and queued list.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "provider/api/image_in.h"
#include "system/ranked_mutex.h"
#include "types/attachment.h"

namespace morvellan_server::orchestration::turn::process {

struct InputMessage {
    std::string id;
    std::string text;
    std::vector<types::Attachment> attachments;
    std::vector<provider::api::ImageIn> images;  // the image attachments' contents
    bool operator==(const InputMessage&) const = default;
};

// The messages' ids, in order.
inline std::vector<std::string> ids_of(const std::deque<InputMessage>& messages) {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    for (const auto& message : messages) ids.push_back(message.id);
    return ids;
}

// First in, first out, behind its own lock, of the rank its owner gives it.
struct MessageQueue {
    explicit MessageQueue(system::LockRank rank) : lock(rank) {}
    system::RankedMutex lock;
    std::deque<InputMessage> items;
};

}  // namespace morvellan_server::orchestration::turn::process
