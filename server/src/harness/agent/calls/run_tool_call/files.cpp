// What the call step keeps of files: the stamps of what the model read, its images, and the
// names of saved outputs.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "harness/agent/calls/hooks.h"
#include "harness/agent/calls/run_tool_call.h"
#include "harness/agent/context/images.h"
#include "harness/agent/turn/agent_turn.h"
#include "harness/tools/describe/display_path.h"
#include "harness/tools/describe/permission_request.h"
#include "json/lenient.h"
#include "system/fs/attachment.h"
#include "system/fs/expand_home.h"
#include "system/uuid.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::agent::calls {

std::optional<FileStamp> file_modified_time(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    const auto modified =
        std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
    return FileStamp{.modified = std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(modified),
                     .size = static_cast<std::uintmax_t>(info.st_size)};
}

void remember_read(turn::AgentTurn& turn, std::string_view name, const std::filesystem::path& resolved) {
    if (name != "read_file" && name != "write_file" && name != "edit_file") return;
    if (const auto stamp = file_modified_time(resolved)) turn.read_stamps.insert_or_assign(resolved.native(), *stamp);
}

std::optional<std::string> stale_write_conflict(const turn::AgentTurn& turn, const json::Value& arguments) {
    const std::string* path = json::lenient::text(arguments, "path");
    if (path == nullptr || turn.read_stamps.empty()) return std::nullopt;
    const auto resolved = system::fs::expand_home(turn.working_folder, *path);
    const auto recorded = turn.read_stamps.find(resolved.native());
    if (recorded == turn.read_stamps.end()) return std::nullopt;
    const auto present = file_modified_time(resolved);
    if (!present || *present == recorded->second) return std::nullopt;
    return tools::describe::display_path(resolved, turn.working_folder) +
           " changed since you last read it, and writing it would undo that change. Read it again, then make your "
           "change.";
}

std::optional<ToolResult> read_image_file(turn::AgentTurn& turn, const std::filesystem::path& resolved) {
    if (!system::fs::image_mime_type(resolved.native()) || !utf8::is_valid(resolved.native())) return std::nullopt;
    auto attachment = system::fs::attachment_for_path(resolved.native());
    if (!attachment) return ToolResult{.error = true, .text = attachment.error()};
    auto images = context::attachment_image({attachment.value()});
    if (!images) return ToolResult{.error = true, .text = images.error()};
    // A folder under an image's name is no image: the dispatcher says what it is.
    if (images->empty()) return std::nullopt;
    turn.pending_images.push_back(std::move(images->front()));
    return ToolResult{.error = false, .text = resolved.native() + " is an image; it follows the tool results."};
}

bool can_run_ahead(const turn::AgentTurn& turn, std::string_view name, const json::Value& arguments) {
    if (name != "glob" && name != "grep" && name != "list_dir" && name != "read_file") return false;
    if (!offered(turn, name)) return false;
    const auto& mcp = turn.request.mcpTools;
    if (std::any_of(mcp.begin(), mcp.end(), [&](const auto& tool) { return tool.name == name; })) return false;
    const auto& hooks = turn.request.hooks;
    if (std::any_of(hooks.begin(), hooks.end(), [&](const auto& hook) { return hook_applies(hook, name); }))
        return false;
    if (name == "read_file") {
        const std::string* path = json::lenient::text(arguments, "path");
        if (path != nullptr && system::fs::image_mime_type(*path)) return false;
    }
    return !tools::describe::permission_request(name, arguments, turn.request.mode, turn.working_folder,
                                                turn.working_folder_real);
}

std::string saved_output_name(std::string_view call_id) {
    std::string name;
    for (const char c : call_id) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (keep) name += c;
    }
    if (name.empty()) name = system::new_uuid();
    return name + ".txt";
}

}  // namespace morvellan_server::harness::agent::calls
