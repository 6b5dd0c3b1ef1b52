// What a CLI's hook payload asks for: the call's kind and resources, with the card's title and detail.
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include "json/lenient.h"
#include "json/value.h"
#include "permissions/classify.h"
#include "permissions/hook/hook.h"
#include "permissions/names.h"
#include "provider/hooks/commands.h"
#include "provider/parsed/summary.h"
#include "utf8/space.h"

namespace morvellan_server::permissions::hook {
namespace {

using settings::PermissionKind;
namespace lenient = json::lenient;

constexpr std::string_view kMcpPrefix = "mcp__";

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

std::string input_summary(const json::Value& input) { return provider::parsed::summary_line(json::write_text(input)); }

HookCall make(PermissionKind kind, std::vector<std::string> resources, std::string title, std::string detail) {
    return {PermissionCall{.resources = std::move(resources), .kind = kind}, std::move(title), std::move(detail)};
}

std::optional<HookCall> claude_call(const json::Value& payload, std::string_view root) {
    const std::string* tool = lenient::text(payload, "tool_name");
    if (!tool) return std::nullopt;
    const json::Value& input = lenient::member_or_null(payload, "tool_input");
    auto call = classify_claude_tool(*tool, input, root, payload);
    if (!call) return std::nullopt;
    HookCall out{std::move(*call), {}, {}};
    switch (out.call.kind) {
        case PermissionKind::Command:
            out.title = "Run command";
            out.detail = lenient::text_or(input, "command", "");
            break;
        case PermissionKind::Folder:
            out.title = "Read outside the project";
            out.detail = joined(out.call.resources);
            break;
        case PermissionKind::Web:
            out.title = "Fetch a web page";
            out.detail = lenient::text_or(input, "url", "");
            break;
        case PermissionKind::Mcp: {
            std::string_view name = *tool;
            if (name.starts_with(kMcpPrefix)) name.remove_prefix(kMcpPrefix.size());
            out.title = "Use " + std::string(name);
            out.detail = input_summary(input);
            break;
        }
        case PermissionKind::Screen:
            out.title = "Use the screen";
            out.detail = *tool;
            break;
        case PermissionKind::Edit:
            out.title = "Edit files";
            out.detail = joined(out.call.resources);
            break;
    }
    return out;
}

std::optional<HookCall> codex_call(const json::Value& payload) {
    const std::string* tool = lenient::text(payload, "tool_name");
    if (!tool) return std::nullopt;
    const json::Value& input = lenient::member_or_null(payload, "tool_input");
    if (*tool == "apply_patch") {
        const std::string* patch = nullptr;
        for (const char* key : {"command", "patch", "input"})
            if (!patch) patch = lenient::text(input, key);
        if (!patch) return std::nullopt;
        std::vector<std::string> paths = apply_patch_paths(*patch);
        std::string detail = joined(paths);
        return make(PermissionKind::Edit, std::move(paths), "Edit files", std::move(detail));
    }
    if (*tool == "Bash") {
        auto command = provider::hooks::hook_command_text(payload);
        if (!command) return std::nullopt;
        return make(PermissionKind::Command, {*command}, "Run command", *command);
    }
    return mcp_call(*tool, input);
}

template <std::size_t N>
const std::string* first_text_of(const json::Value& args, const std::array<const char*, N>& keys) {
    for (const char* key : keys)
        if (const std::string* found = lenient::text(args, key)) return found;
    return nullptr;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The folder holding the path; a root or an empty path stays, a bare name gives an empty folder.
std::string parent_folder(const std::string& path) {
    const std::filesystem::path p(path);
    if (!p.has_relative_path()) return path;
    return p.parent_path().string();
}

std::optional<HookCall> antigravity_call(const json::Value& payload) {
    const json::Value& call = lenient::member_or_null(payload, "toolCall");
    const std::string* name = lenient::text(call, "name");
    if (!name) return std::nullopt;
    const json::Value& args = lenient::member_or_null(call, "args");
    constexpr std::array<const char*, 8> kPathKeys = {"TargetFile", "AbsolutePath", "Path",          "path",
                                                      "file_path",  "filePath",     "DirectoryPath", "SearchPath"};
    if (one_of(*name, {"shell", "run_command", "execute_command"})) {
        const std::string* arg = first_text_of(args, std::array{"CommandLine", "command", "cmd"});
        if (!arg) return std::nullopt;
        return make(PermissionKind::Command, {*arg}, "Run command", *arg);
    }
    if (one_of(*name, {"edit_file", "create_file", "delete_file", "write_file", "write_to_file", "replace_file_content",
                       "multi_replace_file_content"})) {
        const std::string* arg = first_text_of(args, kPathKeys);
        if (!arg) return std::nullopt;
        return make(PermissionKind::Edit, {*arg}, "Edit files", *arg);
    }
    if (one_of(*name, {"list_dir", "read_file", "view_file", "grep_search", "find_by_name"})) {
        const std::string* arg = first_text_of(args, kPathKeys);
        if (!arg) return std::nullopt;
        std::string resource = name->find("file") != std::string::npos ? parent_folder(*arg) : *arg;
        return make(PermissionKind::Folder, {std::move(resource)}, "Read outside the project", *arg);
    }
    if (one_of(*name, {"read_url", "fetch_url", "execute_url", "read_url_content"})) {
        const std::string* arg = first_text_of(args, std::array{"Url", "url", "URL"});
        if (!arg) return std::nullopt;
        return make(PermissionKind::Web, {*arg}, "Fetch a web page", *arg);
    }
    return mcp_call(*name, args);
}

}  // namespace

std::optional<HookCall> mcp_call(std::string_view tool_name, const json::Value& input) {
    if (tool_name.size() < kMcpPrefix.size() || !tool_name.starts_with(kMcpPrefix)) return std::nullopt;
    const std::string_view rest = tool_name.substr(kMcpPrefix.size());
    const std::size_t split = rest.find("__");
    if (split == std::string_view::npos) return std::nullopt;
    const std::string server(rest.substr(0, split));
    const std::string tool(rest.substr(split + 2));
    return make(PermissionKind::Mcp, {server + "/" + tool}, "Use " + tool + " from " + server, input_summary(input));
}

std::optional<HookCall> describe_call(HookForm form, const json::Value& payload, std::string_view root) {
    std::optional<HookCall> call;
    switch (form) {
        case HookForm::Claude: call = claude_call(payload, root); break;
        case HookForm::Codex: call = codex_call(payload); break;
        case HookForm::Antigravity: call = antigravity_call(payload); break;
    }
    if (!call) return std::nullopt;
    auto& resources = call->call.resources;
    std::erase_if(resources, [](const std::string& r) { return utf8::trim_space(r).empty(); });
    return call;
}

}  // namespace morvellan_server::permissions::hook
