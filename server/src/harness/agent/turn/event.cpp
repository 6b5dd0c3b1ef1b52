#include "harness/agent/turn/event.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "json/value.h"

namespace morvellan_server::harness::agent::turn {
namespace {

std::mutex& output_lock() {
    static std::mutex lock;
    return lock;
}

// Guarded by output_lock.
std::function<void(std::string_view)>& writer() {
    static std::function<void(std::string_view)> current;
    return current;
}

}  // namespace

void write_event(const json::Value& event) { write_event_text(json::write_text(event)); }

void write_event_text(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(output_lock());
    if (writer()) {
        writer()(line);
        return;
    }
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
}

ScopedEventWriter::ScopedEventWriter(std::function<void(std::string_view line)> writer_in) {
    std::lock_guard lock(output_lock());
    saved_ = std::exchange(writer(), std::move(writer_in));
}

ScopedEventWriter::~ScopedEventWriter() {
    std::lock_guard lock(output_lock());
    writer() = std::move(saved_);
}

}  // namespace morvellan_server::harness::agent::turn
