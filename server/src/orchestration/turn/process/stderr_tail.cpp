#include "orchestration/turn/process/stderr_tail.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "provider/turn/dispatch.h"
#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::turn::process {
namespace {

// A line this long without a newline is handled in pieces, so the collector stays bounded.
constexpr std::size_t kLinePiece = 65'536;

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
    std::array<char, 8'192> buffer{};
    std::string line;
    std::string tail;
    const auto take = [&](std::string_view bytes) {
        const std::string text = utf8::lossy(bytes);
        sink.log(logging::LogLevel::Debug, "stderr", context, logging::files::text_body(std::string(trim_end(text))));
        tail += text;
        keep_tail(tail, kStderrTail);
    };
    for (;;) {
        const std::size_t got = pipe.read(buffer.data(), buffer.size());
        if (got == 0) break;
        std::string_view chunk(buffer.data(), got);
        while (!chunk.empty()) {
            const std::size_t newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                line.append(chunk);
                chunk = {};
                if (line.size() >= kLinePiece) {
                    const std::size_t end = line.size() - utf8::unfinished_tail(line);
                    take(std::string_view(line).substr(0, end));
                    line.erase(0, end);
                }
                break;
            }
            line.append(chunk.substr(0, newline + 1));
            chunk.remove_prefix(newline + 1);
            take(line);
            line.clear();
        }
    }
    // The stream may end in the middle of a line; that piece still explains the exit.
    if (!line.empty()) take(line);
    pipe.close();
    return tail;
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
