// Pieces of what the Codex app-server client sends: image input items and question answers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "types/approval.h"
#include "types/attachment.h"

namespace morvellan_server::provider::codex::input {

// {"type": "localImage", "path": …} for each image attachment, in order, after what the list holds;
// files and folders add nothing.
void image_items(std::vector<json::Value>& input, const std::vector<types::Attachment>& attachments);

// The answers object's entries, ordered by question id: {"answers": [texts in order]} for each
// question; none when the request was refused.
std::vector<std::pair<std::string, json::Value>> answer_entries(const types::Answers& answers, bool allow);

}  // namespace morvellan_server::provider::codex::input
