// Answers an HTTP request with server-sent events given chunk by chunk, as a model service streams
// them; a chunk marked to pause comes 300 ms after the one before.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morvellan_test {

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
