#include "harness/agent/turn/system_prompt.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "harness/tools/describe/catalogue.h"
#include "harness/tools/describe/display_path.h"
#include "system/fs/read_file.h"
#include "system/fs/real_path.h"
#include "system/time.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::agent::turn {
namespace {

constexpr std::string_view kBase =
    "You are a coding agent working in Morvellan, a desktop workspace, on the user's own machine.\nYou are working in ";
constexpr std::string_view kGitNote = ", a git repository";
constexpr std::string_view kPlatform = "linux";
constexpr std::string_view kGuidance =
    "Help with software engineering tasks: fixing bugs, adding features, refactoring, explaining code.\n"
    "- Use the tools to look before you act: read files before you edit them, and search the code instead of "
    "guessing.\n"
    "- Make the smallest change that does what was asked, in the style of the code around it.\n"
    "- Prefer edit_file for changes to existing files; write_file is for new files or full rewrites.\n"
    "- Run the project's own build, lint, or test commands with bash when they help you check your work.\n"
    "- For a task of several steps, keep a checklist with update_plan: list every step before you start, then call "
    "it again with the whole list each time a step starts or finishes.\n"
    "- Ask with ask_user only when a decision is genuinely the user's; otherwise make the sensible choice.\n"
    "- When a tool is denied, do not retry it; find another way or ask.\n"
    "- Be brief. Write in Markdown, and say what you changed and anything left undone when you finish.";
constexpr std::string_view kPlanParagraph =
    "Plan mode is on: do not change anything. Research with the read-only tools, then call propose_plan once with a "
    "concrete, step-by-step implementation plan in Markdown, and stop.";
constexpr std::string_view kComputerParagraph =
    "Computer use is on. computer_screenshot writes a PNG of the screen and returns its path; read it with read_file "
    "to see the screen. The picture is the screen at its own size, so click where you see something. Only on a scaled "
    "display is its width not screenWidth; then multiply a position by screenWidth divided by the picture's width. "
    "Take a screenshot before acting, and again after, because the screen only changes when you act. Prefer a tool "
    "over the screen whenever one exists. Stop and report when a step needs the user's password.";
constexpr std::string_view kProjectHead = "\n\nThe project's instructions, from ";

// The first characters of an instruction file, when it is a regular file whose real path lies in
// the project and all of whose bytes are UTF-8. Read in pieces: only what is kept is held.
std::optional<std::string> instruction_file(const std::filesystem::path& path, const std::string& real_root) {
    const auto real = system::fs::existing_real_path(path.native());
    if (!real || !tools::describe::lies_under(*real, real_root)) return std::nullopt;
    auto file = system::fs::open_regular_file(*real, system::fs::Links::Follow);
    if (!file) return std::nullopt;
    std::string kept;
    std::size_t kept_chars = 0;
    std::string pending;  // a sequence cut by the end of a piece
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(file->descriptor(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        pending.append(chunk, static_cast<std::size_t>(got));
        std::string_view valid = pending;
        if (const std::size_t bad = utf8::first_invalid(pending); bad != std::string::npos) {
            // Only the last three bytes may be the start of a sequence the next piece ends.
            if (pending.size() - bad > 3) return std::nullopt;
            valid = valid.substr(0, bad);
        }
        if (kept_chars < kInstructionChars) {
            const std::size_t room = kInstructionChars - kept_chars;
            const std::size_t take = utf8::char_offset(valid, room);
            const std::string_view taken = valid.substr(0, take);
            kept += taken;
            kept_chars += utf8::char_count(taken);
        }
        pending.erase(0, valid.size());
    }
    if (!pending.empty()) return std::nullopt;
    return kept;
}

}  // namespace

std::string system_prompt(const PromptInputs& inputs, const std::filesystem::path& folder, std::uint64_t now_ms) {
    std::string prompt(kBase);
    prompt += inputs.root;
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(folder / ".git", error))) prompt += kGitNote;
    prompt += ". Today is ";
    prompt += system::time::format_iso_ms(now_ms).substr(0, 10);
    prompt += ". The platform is ";
    prompt += kPlatform;
    prompt += ".\n\n";
    prompt += kGuidance;
    if (inputs.instructions) {
        prompt += "\n\n";
        prompt += *inputs.instructions;
    }
    if (inputs.plan) {
        prompt += "\n\n";
        prompt += kPlanParagraph;
    } else if (tools::computer_use_switch::computer_use_enabled()) {
        prompt += "\n\n";
        prompt += kComputerParagraph;
    }
    const std::string real_root = system::fs::existing_real_path(folder.native()).value_or(folder.native());
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
        if (auto text = instruction_file(folder / name, real_root)) {
            prompt += kProjectHead;
            prompt += name;
            prompt += ":\n\n";
            prompt += *text;
            break;
        }
    }
    if (const std::string_view provider = utf8::trim_space(inputs.provider_prompt); !provider.empty()) {
        prompt += "\n\n";
        prompt += provider;
    }
    return prompt;
}

std::string system_prompt(const provider::api::Request& request, const std::filesystem::path& folder) {
    return system_prompt(PromptInputs{request.root, request.instructions, request.plan, request.systemPrompt}, folder,
                         system::time::now_ms());
}

void mcp_tool_definitions(const std::vector<provider::mcp::McpTool>& mcp_tools, json::Value& definitions) {
    for (const provider::mcp::McpTool& tool : mcp_tools) {
        definitions.push_back(tools::describe::tool_definition(tool.name, tool.description, tool.parameters));
    }
}

}  // namespace morvellan_server::harness::agent::turn
