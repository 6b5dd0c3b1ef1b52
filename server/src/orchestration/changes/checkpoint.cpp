#include "orchestration/changes/checkpoint.h"

#include <chrono>

#include "system/process/capture.h"
#include "system/process/process.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::changes::checkpoint {

namespace process = system::process;

Result<workspace::git::GitOutput> run_git(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& index_file,
                                          const std::vector<std::string>& args, std::optional<std::string_view> input) {
    process::Command command = workspace::git::git_command(folder, args);
    if (index_file) command.set_env("GIT_INDEX_FILE", index_file->string());
    if (input) command.stdin_stream = process::PipeStream{};
    process::Child child =
        MV_TRY_WITH(process::spawn(command), [](Error e) { return fail("Failed to run git: " + e.message); });
    const process::Capture capture = MV_TRY(
        process::capture_output(child, {.deadline = std::chrono::steady_clock::time_point::max(), .input = input}));
    workspace::git::GitOutput output{capture.status.value_or(process::ExitStatus{}), capture.out, capture.err};
    if (!output.status.success()) return workspace::git::git_failure(args, output.err);
    return output;
}

Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    const workspace::git::GitOutput output = MV_TRY(run_git(folder, std::nullopt, args));
    return std::string(utf8::trim_space(utf8::lossy(output.out)));
}

}  // namespace morvellan_server::orchestration::changes::checkpoint
