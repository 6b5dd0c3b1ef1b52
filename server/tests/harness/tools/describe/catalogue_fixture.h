// The tool catalogue as the model must read it, written out by hand: the eight common tools, the
// plan-mode tool, the six outside plan mode, and the six of computer use.
#pragma once

namespace morvellan_test {

inline constexpr const char* kCatalogueFixture = R"json({
"common": [
 {"type": "function", "function": {"name": "read_file",
  "description": "Read a text file, or look at an image (PNG, JPEG, GIF, WebP). Returns numbered lines. Use offset and limit for long files.",
  "parameters": {"type": "object", "properties": {
    "path": {"type": "string", "description": "A path relative to the project root, or absolute"},
    "offset": {"type": "integer", "description": "First line to read, from 1"},
    "limit": {"type": "integer", "description": "How many lines to read"}},
   "required": ["path"]}}},
 {"type": "function", "function": {"name": "list_dir",
  "description": "List a directory's entries. Directories end with /.",
  "parameters": {"type": "object", "properties": {
    "path": {"type": "string", "description": "A path relative to the project root, or absolute"}}}}},
 {"type": "function", "function": {"name": "glob",
  "description": "Find files whose path matches a glob such as **/*.ts, newest first. Skips ignored files.",
  "parameters": {"type": "object", "properties": {
    "pattern": {"type": "string"},
    "path": {"type": "string", "description": "Directory to search in; the project root by default"}},
   "required": ["pattern"]}}},
 {"type": "function", "function": {"name": "grep",
  "description": "Search file contents with a regular expression. Returns path:line: text. Skips ignored files.",
  "parameters": {"type": "object", "properties": {
    "pattern": {"type": "string", "description": "An RE2 regular expression"},
    "path": {"type": "string", "description": "File or directory to search; the project root by default"},
    "glob": {"type": "string", "description": "Only search files matching this glob, e.g. *.ts"},
    "case_insensitive": {"type": "boolean"}},
   "required": ["pattern"]}}},
 {"type": "function", "function": {"name": "fetch_url",
  "description": "Fetch a web page or file over HTTP(S) and return its text.",
  "parameters": {"type": "object", "properties": {"url": {"type": "string"}}, "required": ["url"]}}},
 {"type": "function", "function": {"name": "ask_user",
  "description": "Ask the user one or more multiple-choice questions when a decision is genuinely theirs. The user can also type their own answer.",
  "parameters": {"type": "object", "properties": {
    "questions": {"type": "array", "items": {"type": "object", "properties": {
      "header": {"type": "string", "description": "A label of a few words"},
      "question": {"type": "string"},
      "options": {"type": "array", "items": {"type": "object", "properties": {
        "label": {"type": "string"},
        "description": {"type": "string"}},
       "required": ["label"]}},
      "multi_select": {"type": "boolean"}},
     "required": ["question", "options"]}}},
   "required": ["questions"]}}},
 {"type": "function", "function": {"name": "request_secret",
  "description": "Ask the user to enter a secret, such as an API key, token or password, in a private card in the chat, and wait for the answer. You never see the value. Once saved, the result names an owner-only file holding it: read it inside the command that needs it, such as TOKEN=\"$(cat <file>)\" some-cli ..., and never print, echo or copy it. The file is deleted after 24 hours. When the user asks how to give you a secret, call this rather than explaining.",
  "parameters": {"type": "object", "properties": {
    "label": {"type": "string", "description": "The card's title, such as \"GitHub token\"."},
    "reason": {"type": "string", "description": "What it is for and where to get it."},
    "placeholder": {"type": "string", "description": "Hint shown in the empty field."},
    "timeoutMs": {"type": "integer", "minimum": 1000, "maximum": 3600000,
                  "description": "How long to wait for the user. Default 10 minutes."}},
   "required": ["label", "reason"]}}},
 {"type": "function", "function": {"name": "update_plan",
  "description": "Show the user a checklist of the steps of a multi-step task, and keep it current as steps finish.",
  "parameters": {"type": "object", "properties": {
    "steps": {"type": "array", "items": {"type": "object", "properties": {
      "text": {"type": "string"},
      "status": {"type": "string", "enum": ["pending", "running", "done"]}},
     "required": ["text", "status"]}}},
   "required": ["steps"]}}}
],
"plan": [
 {"type": "function", "function": {"name": "propose_plan",
  "description": "Present the finished implementation plan to the user, as Markdown. Call this once, when the plan is ready.",
  "parameters": {"type": "object", "properties": {"plan": {"type": "string"}}, "required": ["plan"]}}}
],
"edit": [
 {"type": "function", "function": {"name": "write_file",
  "description": "Create or overwrite a file with the given content. Prefer edit_file for changes to an existing file.",
  "parameters": {"type": "object", "properties": {
    "path": {"type": "string", "description": "A path relative to the project root, or absolute"},
    "content": {"type": "string"}},
   "required": ["path", "content"]}}},
 {"type": "function", "function": {"name": "edit_file",
  "description": "Replace old_string with new_string in a file. old_string must match exactly, including indentation, and be unique unless replace_all is set. Read the file first.",
  "parameters": {"type": "object", "properties": {
    "path": {"type": "string", "description": "A path relative to the project root, or absolute"},
    "old_string": {"type": "string"},
    "new_string": {"type": "string"},
    "replace_all": {"type": "boolean"}},
   "required": ["path", "old_string", "new_string"]}}},
 {"type": "function", "function": {"name": "bash",
  "description": "Run a shell command in the project root and return its output and exit code. A command still running at its timeout is not stopped: it keeps running as a background job, which job_output reads and job_kill stops.",
  "parameters": {"type": "object", "properties": {
    "command": {"type": "string"},
    "timeout": {"type": "integer", "description": "Seconds to wait before the command moves to the background; 120 by default, at most 600"},
    "run_in_background": {"type": "boolean", "description": "Start it as a background job and return at once, for a server or a watcher"}},
   "required": ["command"]}}},
 {"type": "function", "function": {"name": "job_output",
  "description": "Read what a background job printed since the last read, and whether it still runs.",
  "parameters": {"type": "object", "properties": {
    "job_id": {"type": "string"},
    "wait": {"type": "boolean", "description": "Wait for the job to end first"},
    "timeout_ms": {"type": "integer", "description": "How long to wait, in milliseconds; 30000 by default, at most 600000"}},
   "required": ["job_id"]}}},
 {"type": "function", "function": {"name": "job_kill",
  "description": "Stop a background job and everything it started.",
  "parameters": {"type": "object", "properties": {"job_id": {"type": "string"}}, "required": ["job_id"]}}},
 {"type": "function", "function": {"name": "job_list",
  "description": "List this thread's background jobs and where each stands.",
  "parameters": {"type": "object", "properties": {}}}}
],
"computer": [
 {"type": "function", "function": {"name": "computer_screenshot",
  "description": "Look at the screen. Returns the path of a PNG screenshot, which read_file can show you. Take one before and after each group of actions, since the screen changes only when you act.",
  "parameters": {"type": "object", "properties": {}}}},
 {"type": "function", "function": {"name": "computer_move",
  "description": "Move the pointer, in screen pixels, without clicking.",
  "parameters": {"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "integer"}},
   "required": ["x", "y"]}}},
 {"type": "function", "function": {"name": "computer_click",
  "description": "Click the pointer at screen pixels, where you see the spot in the screenshot.",
  "parameters": {"type": "object", "properties": {
    "x": {"type": "integer"}, "y": {"type": "integer"},
    "button": {"type": "string", "enum": ["left", "middle", "right"]},
    "double": {"type": "boolean"}},
   "required": ["x", "y"]}}},
 {"type": "function", "function": {"name": "computer_type",
  "description": "Type text into the focused field, as the keyboard would.",
  "parameters": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}}},
 {"type": "function", "function": {"name": "computer_key",
  "description": "Press one key, with modifiers held. Keys are named as on the keyboard: enter, tab, escape, space, backspace, delete, up, down, left, right, home, end, pageup, pagedown, or a single character.",
  "parameters": {"type": "object", "properties": {
    "key": {"type": "string"},
    "modifiers": {"type": "array", "items": {"type": "string", "enum": ["ctrl", "shift", "alt", "meta"]}}},
   "required": ["key"]}}},
 {"type": "function", "function": {"name": "computer_scroll",
  "description": "Scroll the window under the pointer by notches; positive is down, or right when horizontal.",
  "parameters": {"type": "object", "properties": {"amount": {"type": "integer"}, "horizontal": {"type": "boolean"}},
   "required": ["amount"]}}}
]
})json";

}  // namespace morvellan_test
