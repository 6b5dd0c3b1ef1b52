#include "provider/codex/input_items.h"

#include <algorithm>

namespace morvellan_server::provider::codex::input {

void image_items(std::vector<json::Value>& input, const std::vector<types::Attachment>& attachments) {
    for (const auto& attachment : attachments) {
        if (attachment.kind != types::AttachmentKind::Image) continue;
        input.push_back({{"type", "localImage"}, {"path", attachment.path}});
    }
}

std::vector<std::pair<std::string, json::Value>> answer_entries(const types::Answers& answers, bool allow) {
    std::vector<std::pair<std::string, json::Value>> entries;
    if (!allow) return entries;
    for (const auto& [id, texts] : answers) entries.emplace_back(id, json::Value{{"answers", texts}});
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

}  // namespace morvellan_server::provider::codex::input
