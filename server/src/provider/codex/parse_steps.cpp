#include "provider/codex/parse_steps.h"

#include "json/value.h"
#include "provider/parsed/summary.h"

namespace morvellan_server::provider::codex::parse {

void read_single_quoted(std::string_view text, std::size_t& at, std::string& word, bool& closed) {
    closed = false;
    while (at < text.size()) {
        const char next = text[at++];
        if (next == '\'') {
            closed = true;
            return;
        }
        word += next;
    }
}

void push_escaped_pair(std::string& word, char character) {
    word += '\\';
    word += character;
}

std::vector<std::string> changed_paths(const json::Value* changes, std::string_view project_root) {
    std::vector<std::string> paths;
    if (changes == nullptr || !changes->is_array()) return paths;
    for (const json::Value& change : *changes) {
        if (!change.is_object()) continue;
        auto path = change.find("path");
        if (path == change.end() || !path->is_string()) continue;
        paths.push_back(parsed::relative_path(project_root, path->get_ref<const std::string&>()));
    }
    return paths;
}

types::PlanStep plan_step_from_json(const json::Value& element) {
    types::PlanStep step;
    if (!element.is_object()) return step;
    if (auto text = element.find("step"); text != element.end() && text->is_string()) {
        step.text = text->get<std::string>();
    }
    if (auto status = element.find("status"); status != element.end() && status->is_string()) {
        const auto& value = status->get_ref<const std::string&>();
        if (value == "completed")
            step.status = types::ToolStatus::Done;
        else if (value == "inProgress")
            step.status = types::ToolStatus::Running;
    }
    return step;
}

}  // namespace morvellan_server::provider::codex::parse
