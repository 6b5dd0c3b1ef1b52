// What the model-service stand-ins share: the markers in a request's user text that pick the
// answer, and an answer streamed as server-sent events chunk by chunk (a chunk marked to pause
// comes 300 ms after the one before).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace morvellan_test {

// The marker's argument: the rest of its line, or none when the marker is not there.
inline std::optional<std::string> marker(const std::string& text, std::string_view name) {
    const auto at = text.find(name);
    if (at == std::string::npos) return std::nullopt;
    std::string rest = text.substr(at + name.size());
    if (auto end = rest.find('\n'); end != std::string::npos) rest.resize(end);
    return rest;
}

struct SseChunk {
    std::string bytes;
    bool pause = false;
};

inline void stream_chunks(httplib::Response& response, std::vector<SseChunk> list) {
    auto chunks = std::make_shared<std::vector<SseChunk>>(std::move(list));
    response.set_chunked_content_provider(
        "text/event-stream", [chunks, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
            if (next == chunks->size()) {
                sink.done();
                return true;
            }
            const SseChunk& chunk = (*chunks)[next++];
            if (chunk.pause) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // A client that hung up (an interrupted turn) ends the stream.
            return sink.write(chunk.bytes.data(), chunk.bytes.size());
        });
}

}  // namespace morvellan_test
