// 50 MB of event-stream lines from a local cpp-httplib server, read line by line through the
// HTTP client, against a bare libcurl easy handle with a write callback that does nothing: what
// the client's transfer loop and line splitting cost beyond libcurl's own transfer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "ratio_main.h"
#include "system/http/http.h"

namespace http = morvellan_server::system::http;

namespace {

constexpr std::size_t kBodySize = 50'000'000;

// Lines of the size a chat stream sends, as one buffer the server writes from without copying.
const std::string& stream_body() {
    static const std::string body = [] {
        std::string text;
        text.reserve(kBodySize + 256);
        for (int i = 0; text.size() < kBodySize; ++i)
            text += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"token " + std::to_string(i) +
                    " of the reply\"}}],\"model\":\"small-model\"}\n\n";
        text.resize(kBodySize);
        text.back() = '\n';
        return text;
    }();
    return body;
}

class StreamServer {
public:
    StreamServer() {
        server_.Get("/stream", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(stream_body().size(), "text/event-stream",
                                          [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              const std::size_t piece = std::min<std::size_t>(length, 1 << 16);
                                              return sink.write(stream_body().data() + offset, piece);
                                          });
        });
        server_.set_keep_alive_max_count(1 << 20);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StreamServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

StreamServer& server() {
    static StreamServer instance;
    return instance;
}

void BM_ClientLines(benchmark::State& state) {
    http::Client client;
    for (auto _ : state) {
        auto reply = client.open(http::Request{.url = server().url()});
        if (!reply) {
            state.SkipWithError(reply.error().c_str());
            break;
        }
        std::size_t lines = 0;
        const auto read = reply->read_lines([&](std::string_view line) {
            lines += !line.empty();
            return true;
        });
        if (!read) {
            state.SkipWithError(read.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_ClientLines)->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t ignore(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_BareCurl(benchmark::State& state) {
    CURL* curl = curl_easy_init();
    const std::string url = server().url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ignore);
    for (auto _ : state) {
        if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
            state.SkipWithError(curl_easy_strerror(code));
            break;
        }
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_BareCurl)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)stream_body();
    (void)server();
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ClientLines/real_time", "BM_BareCurl/real_time"}});
}
