#include "harness/agent/request/limits.h"

#include <mutex>
#include <utility>

namespace morvellan_server::harness::agent::request {
namespace {

std::mutex& limits_lock() {
    static std::mutex lock;
    return lock;
}

Limits& current() {
    static Limits values;
    return values;
}

}  // namespace

Limits limits() {
    std::lock_guard lock(limits_lock());
    return current();
}

ScopedLimits::ScopedLimits(Limits values) {
    std::lock_guard lock(limits_lock());
    saved_ = std::exchange(current(), std::move(values));
}

ScopedLimits::~ScopedLimits() {
    std::lock_guard lock(limits_lock());
    current() = std::move(saved_);
}

system::http::Request limited_request(const ClientLimits& client) {
    system::http::Request request;
    request.connect_limit = client.connect;
    request.head_limit = client.head;
    request.whole_limit = client.whole;
    return request;
}

}  // namespace morvellan_server::harness::agent::request
