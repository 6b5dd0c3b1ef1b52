#include "orchestration/turn/process/stderr_tail.h"

#include <utility>
#include <vector>

#include "provider/turn/dispatch.h"
#include "system/lines.h"
#include "utf8/space.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && utf8::is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_blank(std::string_view line) {
    for (char c : line) {
        if (!utf8::is_ascii_space(c)) return false;
    }
    return true;
}

}  // namespace

std::string collect_stderr(WatchedPipe pipe, const logging::files::LogContext& context, logging::files::LogSink& sink) {
    system::process::StderrTail tail(kStderrTail, [&](std::string_view piece) {
        sink.log(logging::LogLevel::Debug, "stderr", context, logging::files::text_body(std::string(trim_end(piece))));
    });
    tail.keep([&pipe](char* buffer, std::size_t size) { return pipe.read(buffer, size); });
    pipe.close();
    return tail.text();
}

std::optional<std::string> last_nonblank_lines(std::string_view text, std::size_t n) {
    std::vector<std::string_view> lines;
    for (std::string_view line : system::Lines(text, system::CarriageReturn::BeforeFeed)) lines.push_back(line);
    std::vector<std::string_view> kept;
    for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < n; ++it) {
        if (!is_blank(*it)) kept.push_back(*it);
    }
    if (kept.empty()) return std::nullopt;
    std::string out;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (!out.empty()) out.push_back('\n');
        out.append(*it);
    }
    return out;
}

std::string agent_error_hint(std::string text, types::AgentKind kind) {
    return provider::turn::error_hint(kind, std::move(text));
}

}  // namespace morvellan_server::orchestration::turn::process
