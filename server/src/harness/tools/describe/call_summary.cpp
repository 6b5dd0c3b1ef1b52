#include "harness/tools/describe/call_summary.h"

#include "harness/tools/describe/display_path.h"
#include "json/value.h"
#include "system/fs/expand_home.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::tools::describe {
namespace {

using json::Value;

const Value* member(const Value& arguments, const char* name) {
    if (!arguments.is_object()) return nullptr;
    const auto found = arguments.find(name);
    return found == arguments.end() ? nullptr : &*found;
}

std::string text_of(const Value& arguments, const char* name) {
    const Value* value = member(arguments, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A number as its JSON text, a string as itself, anything else as nothing.
std::string number_or_text(const Value& arguments, const char* name) {
    const Value* value = member(arguments, name);
    if (value == nullptr) return {};
    if (value->is_number()) return json::write_text(*value);
    if (value->is_string()) return value->get<std::string>();
    return {};
}

std::string raw_text(std::string_view name, const Value& arguments, const std::filesystem::path& root) {
    if (name == "bash") return text_of(arguments, "command");
    if (name == "glob" || name == "grep") return text_of(arguments, "pattern");
    if (name == "fetch_url") return text_of(arguments, "url");
    if (name == "job_kill" || name == "job_output") return text_of(arguments, "job_id");
    if (name == "ask_user") {
        const Value* questions = member(arguments, "questions");
        if (questions == nullptr || !questions->is_array() || questions->empty()) return {};
        return text_of(questions->front(), "question");
    }
    if (name == "job_list" || name == "update_plan" || name == "propose_plan" || name == "computer_screenshot") {
        return {};
    }
    if (name == "computer_key") {
        std::string keys;
        if (const Value* modifiers = member(arguments, "modifiers"); modifiers && modifiers->is_array()) {
            for (const Value& modifier : *modifiers) {
                if (modifier.is_string()) keys += modifier.get<std::string>() + "+";
            }
        }
        return keys + text_of(arguments, "key");
    }
    if (name == "computer_type") return text_of(arguments, "text");
    if (name == "computer_move" || name == "computer_click") {
        return number_or_text(arguments, "x") + ", " + number_or_text(arguments, "y");
    }
    if (name == "computer_scroll") {
        const Value* horizontal = member(arguments, "horizontal");
        return number_or_text(arguments, "amount") + " " + (horizontal ? json::write_text(*horizontal) : "null");
    }
    if (name.starts_with("mcp__")) return json::write_text(arguments);
    const Value* path = member(arguments, "path");
    if (path == nullptr || !path->is_string()) return {};
    return display_path(system::fs::expand_home(root, path->get<std::string>()), root);
}

}  // namespace

std::string call_summary(std::string_view name, const Value& arguments, const std::filesystem::path& root) {
    const std::string raw = raw_text(name, arguments, root);
    std::string line;
    for (std::string_view word : utf8::split_at_space(raw)) {
        if (!line.empty()) line += ' ';
        line += word;
        if (line.size() >= kSummaryChars * 4) break;  // enough for any cut below
    }
    line.resize(utf8::char_offset(line, kSummaryChars));
    return line;
}

}  // namespace morvellan_server::harness::tools::describe
