#include "provider/probe/runner.h"

#include <cstdint>
#include <functional>

#include "json/value.h"
#include "provider/probe/locator.h"
#include "provider/probe/text.h"
#include "system/host/environment.h"
#include "system/process/capture.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::probe {
namespace {

using Clock = std::chrono::steady_clock;
using system::process::capture_output;
using system::process::CaptureEnd;
using system::process::CaptureOptions;
using system::process::NullStream;
using system::process::PipeStream;

// Tells, from the bytes seen so far, when standard output may have become one whole JSON
// document, so that the full parse runs once per candidate rather than at every read. A
// container or string is complete when its brackets balance; a bare scalar is tiny, so it is
// parsed as it grows while it stays short.
class DocumentWatch {
public:
    bool complete(std::string_view out) {
        if (settled_) return false;
        for (; seen_ < out.size(); ++seen_) step(out[seen_]);
        if (!candidate_) return false;
        candidate_ = false;
        if (json::parse(trim_white(utf8::lossy(out)))) return true;
        // Only white space may follow a finished value: more bytes cannot mend a failed parse.
        if (form_ != Form::Scalar) settled_ = true;
        return false;
    }

private:
    enum class Form : std::uint8_t { None, Container, String, Scalar };
    static constexpr std::size_t kShortScalar = 64;

    void step(char c) {
        switch (form_) {
            case Form::None:
                if (trim_white(std::string_view(&c, 1)).empty()) return;  // white space before the value
                if (c == '{' || c == '[') {
                    form_ = Form::Container;
                    depth_ = 1;
                } else if (c == '"') {
                    form_ = Form::String;
                    in_string_ = true;
                } else {
                    form_ = Form::Scalar;
                    scalar_length_ = 1;
                    candidate_ = true;
                }
                return;
            case Form::Scalar:
                if (++scalar_length_ <= kShortScalar)
                    candidate_ = true;
                else
                    settled_ = true;
                return;
            case Form::String:
            case Form::Container: break;
        }
        if (ended_) return;
        if (in_string_) {
            if (escape_)
                escape_ = false;
            else if (c == '\\')
                escape_ = true;
            else if (c == '"')
                in_string_ = false;
            if (!in_string_ && form_ == Form::String) finish();
            return;
        }
        if (c == '"')
            in_string_ = true;
        else if (c == '{' || c == '[')
            ++depth_;
        else if ((c == '}' || c == ']') && --depth_ == 0)
            finish();
    }

    void finish() {
        ended_ = true;
        candidate_ = true;
    }

    Form form_ = Form::None;
    std::size_t seen_ = 0;
    std::size_t depth_ = 0;
    std::size_t scalar_length_ = 0;
    bool in_string_ = false;
    bool escape_ = false;
    bool ended_ = false;
    bool candidate_ = false;
    bool settled_ = false;
};

std::optional<CliOutput> run(types::AgentKind kind, const std::vector<std::string>& args,
                             const std::optional<std::filesystem::path>& folder, std::chrono::milliseconds deadline,
                             bool until_json) {
    auto command = cli_command(kind);
    if (!command) return std::nullopt;
    command->args.insert(command->args.end(), args.begin(), args.end());
    command->cwd = folder;
    command->stdin_stream = NullStream{};
    command->stdout_stream = PipeStream{};
    command->stderr_stream = PipeStream{};
    auto child = system::scope::spawn_supervised(*command);
    if (!child) return std::nullopt;

    CaptureOptions options;
    options.deadline = Clock::now() + deadline;
    options.keep = kKeptBytes;
    DocumentWatch watch;
    if (until_json) options.done = [&watch](std::string_view out) { return watch.complete(out); };
    auto capture = capture_output(*child, options);
    if (!capture || capture->end == CaptureEnd::Deadline) return std::nullopt;
    const bool success = capture->end == CaptureEnd::Done || (capture->status && capture->status->success());
    return CliOutput{utf8::lossy(capture->out), utf8::lossy(capture->err), success};
}

}  // namespace

std::optional<CliOutput> run_cli(types::AgentKind kind, const std::vector<std::string>& args) {
    return run(kind, args, std::nullopt, kRunDeadline, false);
}

std::optional<CliOutput> run_cli_in(types::AgentKind kind, const std::vector<std::string>& args,
                                    const std::filesystem::path& folder, std::chrono::milliseconds deadline) {
    return run(kind, args, folder, deadline, false);
}

std::optional<CliOutput> run_cli_json(types::AgentKind kind, const std::vector<std::string>& args) {
    return run(kind, args, std::nullopt, kRunDeadline, true);
}

}  // namespace morvellan_server::provider::probe
