#include "harness/tools/describe/catalogue.h"

#include <utility>

#include "harness/tools/computer_use_switch/computer_use_switch.h"

namespace morvellan_server::harness::tools::describe {
namespace {

using json::Value;

Value typed(const char* type) { return Value{{"type", type}}; }

Value described(const char* type, const char* description) {
    return Value{{"type", type}, {"description", description}};
}

// An object schema; `required` is left out when empty.
Value object(Value properties, std::initializer_list<const char*> required = {}) {
    Value schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (required.size() > 0) {
        Value names = Value::array();
        for (const char* name : required) names.push_back(name);
        schema["required"] = std::move(names);
    }
    return schema;
}

Value no_arguments() { return object(Value::object()); }

Value array_of(Value items) { return Value{{"type", "array"}, {"items", std::move(items)}}; }

Value string_enum(std::initializer_list<const char*> values) {
    Value schema = typed("string");
    Value list = Value::array();
    for (const char* value : values) list.push_back(value);
    schema["enum"] = std::move(list);
    return schema;
}

Value xy() { return Value{{"x", typed("integer")}, {"y", typed("integer")}}; }

}  // namespace

Value tool_definition(const std::string& name, const std::string& description, Value parameters) {
    return Value{{"type", "function"},
                 {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

const std::string& request_secret_description() {
    static const std::string text =
        "Ask the user to enter a secret, such as an API key, token or password, in a private card in the chat, and "
        "wait for the answer. You never see the value. Once saved, the result names an owner-only file holding it: "
        "read it inside the command that needs it, such as TOKEN=\"$(cat <file>)\" some-cli ..., and never print, "
        "echo or copy it. The file is deleted after 24 hours. When the user asks how to give you a secret, call this "
        "rather than explaining.";
    return text;
}

Value request_secret_tool() {
    Value timeout = described("integer", "How long to wait for the user. Default 10 minutes.");
    timeout["minimum"] = 1000;
    timeout["maximum"] = 3600000;
    return object({{"label", described("string", "The card's title, such as \"GitHub token\".")},
                   {"reason", described("string", "What it is for and where to get it.")},
                   {"placeholder", described("string", "Hint shown in the empty field.")},
                   {"timeoutMs", std::move(timeout)}},
                  {"label", "reason"});
}

Value tool_definitions(bool plan, bool computer_use) {
    const Value path_property = described("string", "A path relative to the project root, or absolute");
    Value tools = Value::array();
    const auto add = [&](const char* name, const char* description, Value parameters) {
        tools.push_back(tool_definition(name, description, std::move(parameters)));
    };

    add("read_file",
        "Read a text file, or look at an image (PNG, JPEG, GIF, WebP). Returns numbered lines. Use offset and limit "
        "for long files.",
        object({{"path", path_property},
                {"offset", described("integer", "First line to read, from 1")},
                {"limit", described("integer", "How many lines to read")}},
               {"path"}));
    add("list_dir", "List a directory's entries. Directories end with /.", object({{"path", path_property}}));
    add("glob", "Find files whose path matches a glob such as **/*.ts, newest first. Skips ignored files.",
        object({{"pattern", typed("string")},
                {"path", described("string", "Directory to search in; the project root by default")}},
               {"pattern"}));
    add("grep", "Search file contents with a regular expression. Returns path:line: text. Skips ignored files.",
        object({{"pattern", described("string", "An RE2 regular expression")},
                {"path", described("string", "File or directory to search; the project root by default")},
                {"glob", described("string", "Only search files matching this glob, e.g. *.ts")},
                {"case_insensitive", typed("boolean")}},
               {"pattern"}));
    add("fetch_url", "Fetch a web page or file over HTTP(S) and return its text.",
        object({{"url", typed("string")}}, {"url"}));
    const Value option = object({{"label", typed("string")}, {"description", typed("string")}}, {"label"});
    const Value question = object({{"header", described("string", "A label of a few words")},
                                   {"question", typed("string")},
                                   {"options", array_of(option)},
                                   {"multi_select", typed("boolean")}},
                                  {"question", "options"});
    add("ask_user",
        "Ask the user one or more multiple-choice questions when a decision is genuinely theirs. The user can also "
        "type their own answer.",
        object({{"questions", array_of(question)}}, {"questions"}));
    tools.push_back(tool_definition("request_secret", request_secret_description(), request_secret_tool()));
    const Value step = object({{"text", typed("string")}, {"status", string_enum({"pending", "running", "done"})}},
                              {"text", "status"});
    add("update_plan",
        "Show the user a checklist of the steps of a multi-step task, and keep it current as steps finish.",
        object({{"steps", array_of(step)}}, {"steps"}));

    if (plan) {
        add("propose_plan",
            "Present the finished implementation plan to the user, as Markdown. Call this once, when the plan is "
            "ready.",
            object({{"plan", typed("string")}}, {"plan"}));
        return tools;
    }

    add("write_file",
        "Create or overwrite a file with the given content. Prefer edit_file for changes to an existing file.",
        object({{"path", path_property}, {"content", typed("string")}}, {"path", "content"}));
    add("edit_file",
        "Replace old_string with new_string in a file. old_string must match exactly, including indentation, and be "
        "unique unless replace_all is set. Read the file first.",
        object({{"path", path_property},
                {"old_string", typed("string")},
                {"new_string", typed("string")},
                {"replace_all", typed("boolean")}},
               {"path", "old_string", "new_string"}));
    add("bash",
        "Run a shell command in the project root and return its output and exit code. A command still running at its "
        "timeout is not stopped: it keeps running as a background job, which job_output reads and job_kill stops.",
        object({{"command", typed("string")},
                {"timeout", described("integer",
                                      "Seconds to wait before the command moves to the background; 120 by default, at "
                                      "most 600")},
                {"run_in_background",
                 described("boolean", "Start it as a background job and return at once, for a server or a watcher")}},
               {"command"}));
    add("job_output", "Read what a background job printed since the last read, and whether it still runs.",
        object({{"job_id", typed("string")},
                {"wait", described("boolean", "Wait for the job to end first")},
                {"timeout_ms",
                 described("integer", "How long to wait, in milliseconds; 30000 by default, at most 600000")}},
               {"job_id"}));
    add("job_kill", "Stop a background job and everything it started.",
        object({{"job_id", typed("string")}}, {"job_id"}));
    add("job_list", "List this thread's background jobs and where each stands.", no_arguments());

    if (!computer_use) return tools;

    add("computer_screenshot",
        "Look at the screen. Returns the path of a PNG screenshot, which read_file can show you. Take one before and "
        "after each group of actions, since the screen changes only when you act.",
        no_arguments());
    add("computer_move", "Move the pointer, in screen pixels, without clicking.", object(xy(), {"x", "y"}));
    Value click = xy();
    click["button"] = string_enum({"left", "middle", "right"});
    click["double"] = typed("boolean");
    add("computer_click", "Click the pointer at screen pixels, where you see the spot in the screenshot.",
        object(std::move(click), {"x", "y"}));
    add("computer_type", "Type text into the focused field, as the keyboard would.",
        object({{"text", typed("string")}}, {"text"}));
    add("computer_key",
        "Press one key, with modifiers held. Keys are named as on the keyboard: enter, tab, escape, space, backspace, "
        "delete, up, down, left, right, home, end, pageup, pagedown, or a single character.",
        object({{"key", typed("string")}, {"modifiers", array_of(string_enum({"ctrl", "shift", "alt", "meta"}))}},
               {"key"}));
    add("computer_scroll",
        "Scroll the window under the pointer by notches; positive is down, or right when horizontal.",
        object({{"amount", typed("integer")}, {"horizontal", typed("boolean")}}, {"amount"}));
    return tools;
}

Value tool_definitions(bool plan) {
    return tool_definitions(plan, !plan && computer_use_switch::computer_use_enabled());
}

std::size_t mcp_tool_budget() {
    const std::size_t count = tool_definitions(false).size();
    return count > kMaxTools ? 0 : kMaxTools - count;
}

}  // namespace morvellan_server::harness::tools::describe
