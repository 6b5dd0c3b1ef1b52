// The bridge's event lines on standard output: one compact JSON object and a line feed each,
// written whole under one lock and flushed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json/value_fwd.h"

namespace morvellan_server::harness::agent::turn {

// Writes the value as one line. A failed write or flush is ignored: the turn goes on as if the
// line had been written.
void write_event(const json::Value& event);
// The same for text that is one compact JSON object already, without its line feed: the per-fragment
// events are written so, without building a value first.
void write_event_text(std::string line);

// Test-only (and benches): lines go to `writer` (each with its line feed, under the same lock)
// instead of standard output while this lives.
class ScopedEventWriter {
public:
    explicit ScopedEventWriter(std::function<void(std::string_view line)> writer);
    ~ScopedEventWriter();
    ScopedEventWriter(const ScopedEventWriter&) = delete;
    ScopedEventWriter& operator=(const ScopedEventWriter&) = delete;

private:
    std::function<void(std::string_view)> saved_;
};

}  // namespace morvellan_server::harness::agent::turn
