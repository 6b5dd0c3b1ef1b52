#include "threads/title/generate.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "folders.h"
#include "json/value.h"
#include "logging/log.h"
#include "provider/probe/runner.h"
#include "provider/turn/dispatch.h"
#include "system/fs/atomic_write.h"
#include "system/fs/folders.h"
#include "system/uuid.h"
#include "threads/title/text.h"
#include "threads/title/title.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::threads::title {
namespace {

namespace fs = std::filesystem;
using types::AgentKind;

constexpr std::string_view kFailed = "title generation failed: ";

constexpr std::string_view kTitlePrompt =
    "Generate a title that will help the user recognize this coding thread weeks later.\n"
    "Return JSON with the key title.\n"
    "\n"
    "Before answering, silently reduce the request to:\n"
    "- Subject: What system, feature, or problem is this really about?\n"
    "- Outcome: What does the user ultimately want to understand or change?\n"
    "- Incidental instructions: What only describes how the agent should do the work?\n"
    "\n"
    "Title the subject and outcome. Discard incidental instructions.\n"
    "\n"
    "Editorial rules:\n"
    "- 3-8 words, fewer than 40 characters.\n"
    "- Use a compact noun phrase or clear action phrase.\n"
    "- When the message is mostly code, logs, or an error, name what the code does or what is failing.\n"
    "- Capture the umbrella goal when the request lists several symptoms or steps.\n"
    "- Models, subagents, tools, and output formats do not belong in the title unless they are themselves the "
    "topic.\n"
    "- Do not claim the work is complete.\n"
    "- Do not copy and truncate the user's message.\n"
    "- Avoid quotes, labels, filler, and trailing punctuation.";

// The CLI's output, or none after a failure that leaves its warning.
std::optional<provider::probe::CliOutput> run_title_cli(AgentKind kind, const std::vector<std::string>& args,
                                                        const fs::path& folder) {
    auto output = provider::probe::run_cli_in(kind, args, folder, kModelDeadline);
    if (!output) return std::nullopt;
    if (!output->success) {
        logging::warn(kLogTarget, std::string(kFailed) + std::string(utf8::trim_space(output->stderr_text)));
        return std::nullopt;
    }
    return output;
}

std::optional<std::string> text_title(const json::Value& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto title = answer.find("title");
    if (title == answer.end() || !title->is_string()) return std::nullopt;
    return clean_title(title->get_ref<const std::string&>());
}

// Removes the folder and what it holds when the call is done, whatever it gave.
struct RemovedAfter {
    fs::path folder;
    ~RemovedAfter() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

}  // namespace

std::string_view title_prompt() { return kTitlePrompt; }

std::string cli_prompt(std::string_view excerpt) {
    std::string prompt(kTitlePrompt);
    prompt += "\n\nUser message:\n";
    prompt += excerpt;
    return prompt;
}

std::optional<fs::path> make_scratch_folder() {
    const fs::path cache = default_folders().cache;
    if (!cache.is_absolute()) return std::nullopt;
    if (!system::fs::create_private_folders(cache)) return std::nullopt;
    fs::path folder = cache / (std::string(kScratchPrefix) + system::new_uuid());
    // A name that exists already is never taken over.
    if (::mkdir(folder.c_str(), 0700) != 0) return std::nullopt;
    return folder;
}

std::optional<std::string> title_with_claude(AgentKind cli, const std::string& prompt, const fs::path& folder) {
    const std::vector<std::string> args{"-p",
                                        prompt,
                                        "--output-format",
                                        "json",
                                        "--json-schema",
                                        std::string(kAnswerSchema),
                                        "--model",
                                        std::string(kClaudeModel),
                                        "--tools",
                                        "",
                                        "--disable-slash-commands",
                                        "--strict-mcp-config",
                                        "--no-session-persistence",
                                        "--settings",
                                        R"({"disableAllHooks":true})",
                                        "--permission-mode",
                                        "dontAsk"};
    const auto output = run_title_cli(cli, args, folder);
    if (!output) return std::nullopt;
    const auto answer = json::parse(output->stdout_text);
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto structured = answer->find("structured_output");
    if (structured == answer->end()) return std::nullopt;
    return text_title(*structured);
}

std::optional<std::string> title_with_codex(AgentKind cli, const std::string& prompt, const fs::path& folder,
                                            const std::optional<std::string>& model) {
    const fs::path schema = folder / "schema.json";
    const fs::path answer_file = folder / "answer.json";
    if (!system::fs::write_file_atomic(schema, kAnswerSchema)) return std::nullopt;
    if (!utf8::is_valid(schema.native()) || !utf8::is_valid(answer_file.native())) return std::nullopt;
    std::vector<std::string> args{"exec",
                                  "--ephemeral",
                                  "--skip-git-repo-check",
                                  "--sandbox",
                                  "read-only",
                                  "-c",
                                  R"(model_reasoning_effort="low")",
                                  "--output-schema",
                                  schema.native(),
                                  "--output-last-message",
                                  answer_file.native()};
    if (model) {
        args.emplace_back("-m");
        args.push_back(*model);
    }
    args.push_back(prompt);
    if (!run_title_cli(cli, args, folder)) return std::nullopt;
    const auto text = system::fs::read_whole_file(answer_file);
    if (!text) return std::nullopt;
    const auto answer = json::parse(*text);
    if (!answer) return std::nullopt;
    return text_title(*answer);
}

std::optional<std::string> generate_title(std::string_view message, AgentKind kind,
                                          const std::optional<std::string>& model) {
    const std::string_view excerpt = message.substr(0, utf8::char_offset(message, kExcerptChars));
    const auto traits = provider::turn::traits(kind);
    if (traits->title_by_model_service) return title_with_api(excerpt, model);

    const auto folder = make_scratch_folder();
    if (!folder) return std::nullopt;
    const RemovedAfter removed{*folder};
    const std::string prompt = cli_prompt(excerpt);
    for (const auto& ask : traits->title_clis) {
        const std::optional<std::string> title =
            ask.form == provider::turn::TitleCli::Form::Print
                ? title_with_claude(ask.cli, prompt, *folder)
                : title_with_codex(ask.cli, prompt, *folder, ask.with_model ? model : std::nullopt);
        if (title) return title;
    }
    return std::nullopt;
}

std::optional<std::string> title_from_content(std::string_view content) {
    const std::string_view trimmed = utf8::trim_space(content);
    std::string_view inner = trimmed;
    while (inner.starts_with("```json")) inner.remove_prefix(7);
    while (inner.starts_with("```")) inner.remove_prefix(3);
    while (inner.ends_with("```")) inner.remove_suffix(3);
    inner = utf8::trim_space(inner);
    if (auto answer = json::parse(inner)) return text_title(*answer);
    return clean_title(trimmed);
}

}  // namespace morvellan_server::threads::title
