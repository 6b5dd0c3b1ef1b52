// One tools/call through the MCP client's HTTP transport to a local cpp-httplib server answering
// one event-stream event, against a bare libcurl POST of the same body to the same server, its
// answer kept whole; both reuse their connection. What the transport costs over the least one
// POST costs: the exchange thread, the headers, the event reading and the JSON on both sides.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "json/value.h"
#include "provider/mcp/http/http.h"
#include "provider/mcp/pool/client.h"
#include "ratio_main.h"

namespace {

using namespace morvellan_server;
namespace pool = provider::mcp::pool;

const json::Value kEcho = {{"name", "echo"}, {"arguments", {{"message", "hello"}}}};

class EventServer {
public:
    EventServer() {
        server_.Post("/mcp", [](const httplib::Request& request, httplib::Response& response) {
            // The answer carries the request's id, as a real server's would.
            const std::size_t at = request.body.find("\"id\":");
            const std::size_t end = request.body.find_first_of(",}", at);
            const std::string id = at == std::string::npos ? "0" : request.body.substr(at + 5, end - at - 5);
            response.set_content("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id +
                                     ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"Echo: hello\"}]}}\n\n",
                                 "text/event-stream");
        });
        server_.set_keep_alive_max_count(1 << 20);
        // The head and the body go out as two writes: without this a delayed ACK holds the second.
        server_.set_tcp_nodelay(true);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~EventServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

EventServer& server() {
    static EventServer instance;
    return instance;
}

void BM_TransportCall(benchmark::State& state) {
    pool::McpClient client;
    client.transport =
        provider::mcp::http::connect(server().url(), {}, std::make_shared<pool::NotificationSubscribers>());
    const pool::CancelCheck never;
    for (auto _ : state) {
        auto answer = pool::request(client, "tools/call", kEcho, std::chrono::seconds(30), never);
        if (!answer) return state.SkipWithError(answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_TransportCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    const std::string url = server().url();
    const std::string body =
        json::write_text(json::Value{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", kEcho}});
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Accept: application/json, text/event-stream");
    headers = curl_slist_append(headers, "MCP-Protocol-Version: 2025-06-18");
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    for (auto _ : state) {
        answer.clear();
        if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(code));
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}
BENCHMARK(BM_BareCurlPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)server();
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_TransportCall/real_time", "BM_BareCurlPost/real_time"}});
}
