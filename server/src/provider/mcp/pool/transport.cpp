#include "provider/mcp/pool/transport.h"

#include <algorithm>

namespace morvellan_server::provider::mcp::pool {

CallEnd Transport::call(std::uint64_t id, const json::Value& request, std::chrono::steady_clock::time_point deadline,
                        const std::function<bool()>& cancelled, std::optional<AnswerItem>& out) {
    using Clock = std::chrono::steady_clock;
    Result<std::shared_ptr<Answer>> sent = send_request(id, request);
    if (!sent) {
        out.emplace(std::move(sent).take_error());
        return CallEnd::Answered;
    }
    for (;;) {
        switch ((*sent)->wait_until(std::min(Clock::now() + kWaitStep, deadline), out)) {
            case Answer::Wait::Arrived: return CallEnd::Answered;
            case Answer::Wait::Closed: return CallEnd::Closed;
            case Answer::Wait::TimedOut: break;
        }
        if (cancelled && cancelled()) return CallEnd::Cancelled;
        if (Clock::now() >= deadline) return CallEnd::TimedOut;
    }
}

}  // namespace morvellan_server::provider::mcp::pool
