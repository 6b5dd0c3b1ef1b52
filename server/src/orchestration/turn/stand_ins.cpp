#include "orchestration/turn/stand_ins.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "logging/log.h"
#include "system/fs/attachment.h"
#include "system/os_error.h"

namespace morvellan_server::orchestration::turn::stand_ins {

void take_checkpoint(const std::filesystem::path&, std::string_view, std::string_view) {}

std::optional<types::TurnTrees> snapshot_turn_end(const std::filesystem::path&, std::string_view, std::string_view,
                                                  const std::vector<std::string>&) {
    return std::nullopt;
}

std::optional<ChildChat> open_subagent_chat(std::string_view, std::string_view, const types::ToolCall&) {
    return std::nullopt;
}

void spawn_tool_call(std::string_view chat_id, const provider::parsed::JobRequest& request) {
    logging::info(kLogTarget, "tool call " + request.name + " of chat " + std::string(chat_id) + " dropped");
}

std::vector<std::pair<std::string, std::string>> hook_env(types::AgentKind, std::string_view,
                                                          const std::filesystem::path&) {
    return {};
}

void run_checks(std::string_view, std::string_view) {}

}  // namespace morvellan_server::orchestration::turn::stand_ins

namespace morvellan_server::orchestration::turn::stand_ins {

namespace {

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

}  // namespace

Result<std::vector<provider::api::ImageIn>> attachment_image(const std::vector<types::Attachment>& attachments) {
    std::vector<provider::api::ImageIn> images;
    for (const auto& attachment : attachments) {
        if (attachment.kind != types::AttachmentKind::Image) continue;
        const auto media_type = system::fs::image_mime_type(attachment.path);
        if (!media_type) return fail("Not an image");
        struct stat info {};
        if (::stat(attachment.path.c_str(), &info) != 0)
            return fail(attachment.name + ": " + system::os_error_text(errno));
        const std::string too_large = attachment.name + " is larger than 5 MB";
        if (static_cast<std::uintmax_t>(info.st_size) > kMaxImageBytes) return fail(too_large);
        std::ifstream file(attachment.path, std::ios::binary);
        if (!file) return fail(attachment.name + ": " + system::os_error_text(errno));
        // Read one byte past the limit: a file that grew since it was measured is refused too.
        std::string bytes(kMaxImageBytes + 1, '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (file.bad()) return fail(attachment.name + ": " + system::os_error_text(errno));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        if (bytes.size() > kMaxImageBytes) return fail(too_large);
        images.push_back({std::string(*media_type), base64(bytes)});
    }
    return images;
}

void take_turn_checkpoint(std::string_view, std::string_view) {}

void wait_for_subagents(std::string_view, const std::vector<std::string>&) {}

Status clear_dismissed_goal(persistence::store::Store& store, std::string_view chat_id) {
    return store.set_app_state(std::string(persistence::store::kDismissedGoalPrefix) + std::string(chat_id), "");
}

void switch_to_mentioned_agent(std::string_view, std::string_view) {}

void end_background_jobs() {}

}  // namespace morvellan_server::orchestration::turn::stand_ins
