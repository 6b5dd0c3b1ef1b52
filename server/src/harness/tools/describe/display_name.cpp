#include "harness/tools/describe/display_name.h"

#include <array>
#include <utility>

namespace morvellan_server::harness::tools::describe {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kShown{{
    {"read_file", "Read"},
    {"list_dir", "LS"},
    {"glob", "Glob"},
    {"grep", "Grep"},
    {"fetch_url", "WebFetch"},
    {"ask_user", "AskUserQuestion"},
    {"write_file", "Write"},
    {"edit_file", "Edit"},
    {"bash", "Bash"},
    {"job_output", "JobOutput"},
    {"job_kill", "JobKill"},
    {"job_list", "JobList"},
    {"computer_screenshot", "Screenshot"},
    {"computer_move", "MoveMouse"},
    {"computer_click", "Click"},
    {"computer_type", "Type"},
    {"computer_key", "PressKey"},
    {"computer_scroll", "Scroll"},
    {"propose_plan", "ExitPlanMode"},
    {"update_plan", "TodoWrite"},
}};

}  // namespace

std::string display_name(std::string_view name) {
    for (const auto& [tool, shown] : kShown)
        if (tool == name) return std::string(shown);
    return std::string(name);
}

}  // namespace morvellan_server::harness::tools::describe
