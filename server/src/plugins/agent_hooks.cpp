#include "plugins/agent_hooks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <utility>

#include "json/lenient.h"
#include "json/value.h"
#include "logging/log.h"
#include "system/host/shells.h"
#include "system/os_error.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "system/write_all.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::plugins::agent_hooks {
namespace {

using system::process::Fd;

// The payload as a sealed in-memory file: the command reads it at its own pace, and nothing of
// ours blocks on a command that never reads its input.
Result<Fd> payload_file(std::string_view text) {
    Fd fd(::memfd_create("hook-payload", MFD_CLOEXEC));
    if (!fd) return fail(system::os_error_text(errno));
    MV_TRY(system::write_all(fd.get(), text));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(system::os_error_text(errno));
    return fd;
}

std::optional<std::string> refusal(const json::Value* reason) {
    if (reason != nullptr && reason->is_string() && !reason->get_ref<const std::string&>().empty())
        return reason->get<std::string>();
    return std::string(kDefaultRefusal);
}

std::optional<std::string> decide_on_answer(const std::string& out) {
    const std::string_view trimmed = utf8::trim_space(out);
    if (trimmed.empty() || !utf8::is_valid(trimmed)) return std::nullopt;
    auto answer = json::parse(trimmed);
    if (!answer) return std::nullopt;
    const json::Value& top = answer.value();
    const json::Value& specific = json::lenient::member_or_null(top, "hookSpecificOutput");
    const std::string* decision = json::lenient::text(specific, "permissionDecision");
    if (decision != nullptr && *decision == "deny")
        return refusal(json::lenient::member(specific, "permissionDecisionReason"));
    const std::string* block = json::lenient::text(top, "decision");
    if (block != nullptr && *block == "block") return refusal(json::lenient::member(top, "reason"));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> run_agent_hook(const types::AgentHook& hook, const json::Value& payload,
                                          const std::filesystem::path& working_folder) {
    // The built-in bounded-waits check has no runner in this process yet: it lets the call through.
    const auto* action = std::get_if<types::CommandAction>(&hook.action);
    if (action == nullptr) return std::nullopt;
    auto command = system::host::shell_command(action->command);
    if (!command) return std::nullopt;
    const std::string event(types::text(hook.event));

    const auto start = std::chrono::steady_clock::now();
    auto input = payload_file(json::write_text(payload));
    if (!input) {
        MV_LOG_WARN(kLogTarget, "plugin hook " + event + " did not start: " + input.error());
        return std::nullopt;
    }
    command->cwd = working_folder;
    command->stdin_stream = system::process::FdStream{input->get()};
    command->stdout_stream = system::process::PipeStream{};
    command->stderr_stream = system::process::PipeStream{};
    // Supervised: what the hook leaves behind, even in a session of its own, ends with it.
    auto child = system::scope::spawn_supervised(*command);
    input->reset();
    if (!child) {
        MV_LOG_WARN(kLogTarget, "plugin hook " + event + " did not start: " + child.error());
        return std::nullopt;
    }

    system::process::CaptureOptions options;
    const auto seconds = std::min<std::uint64_t>(hook.timeoutSecs, 366ULL * 24 * 3600);
    options.deadline = start + std::chrono::seconds(seconds);
    options.keep = kKeptOutputBytes;
    auto capture = system::process::capture_output(*child, options);
    if (!capture || capture->end != system::process::CaptureEnd::Exited) {
        MV_LOG_WARN(kLogTarget,
                    "plugin hook " + event + " ran past " + std::to_string(hook.timeoutSecs) + "s and was stopped");
        return std::nullopt;
    }
    const std::optional<int> code = capture->status ? capture->status->code : std::nullopt;
    if (code == 2) {
        const std::string err = utf8::lossy(capture->err);
        const std::string_view reason = utf8::trim_space(err);
        return std::string(reason.empty() ? kDefaultRefusal : reason);
    }
    if (code == 0) return decide_on_answer(capture->out);
    MV_LOG_WARN(kLogTarget,
                "plugin hook " + event + " failed: " + std::string(utf8::trim_space(utf8::lossy(capture->err))));
    return std::nullopt;
}

}  // namespace morvellan_server::plugins::agent_hooks
