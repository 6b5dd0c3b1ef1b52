// The bridge's event thread on one "session.text.delta" line of OpenCode's stream (read the
// "data:" line, keep it for the session, write the event line), against only reading the same
// event into JSON, which no forwarding can avoid. Event lines go to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "json/value.h"
#include "provider/opencode/bridge.h"
#include "ratio_main.h"

namespace json = morvellan_server::json;
namespace bridge = morvellan_server::provider::opencode::bridge;

namespace {

const std::string kSession = "ses_4a1b2c3d4e5fAbCdEfGhIjKlMn";
const std::string kData =
    R"({"id":"evt_4a1b2c3d5003AbCdEfGhIjKlMn","type":"session.text.delta","data":{"sessionID":"ses_4a1b2c3d4e5fAbCdEfGhIjKlMn","messageID":"msg_4a1b2c3d5001AbCdEfGhIjKlMn","partID":"prt_4a1b2c3d5002AbCdEfGhIjKlMn","delta":"Here it is.\n"}})";
const std::string kLine = "data: " + kData;

void BM_ParseEvent(benchmark::State& state) {
    for (auto _ : state) {
        auto value = json::parse(kData);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_ParseEvent);

void BM_ForwardEventLine(benchmark::State& state) {
    // No server is asked: a delta makes no call.
    bridge::EventForwarder forwarder(std::make_shared<bridge::Channel>(), kSession,
                                     bridge::OpenCodeClient("http://127.0.0.1:1", "pw"), 0);
    for (auto _ : state) forwarder.line(kLine);
}
BENCHMARK(BM_ForwardEventLine);

}  // namespace

int main(int argc, char** argv) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    bridge::set_event_output(null);
    const int status = morvellan_bench::run_with_ratios(argc, argv, {{"BM_ForwardEventLine", "BM_ParseEvent"}});
    bridge::set_event_output(STDOUT_FILENO);
    ::close(null);
    return status;
}
