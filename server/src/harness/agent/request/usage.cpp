#include "harness/agent/request/usage.h"

#include <cstdint>
#include <optional>

#include "harness/agent/turn/event.h"
#include "json/lenient.h"
#include "json/value.h"
#include "system/uuid.h"

namespace morvellan_server::harness::agent::request {

std::uint64_t report_usage(const json::Value& usage) {
    using json::lenient::count;
    using json::lenient::member_or_null;
    const json::Value& details = member_or_null(usage, "prompt_tokens_details");
    const std::uint64_t prompt = count(usage, "prompt_tokens").value_or(0);
    std::optional<std::uint64_t> read = count(details, "cached_tokens");
    if (!read) read = count(usage, "prompt_cache_hit_tokens");
    if (!read) read = count(usage, "cached_tokens");
    const std::uint64_t cache_read = read.value_or(0);
    const std::uint64_t cache_write = count(details, "cache_write_tokens").value_or(0);
    const std::uint64_t output = count(usage, "completion_tokens").value_or(0);
    // Each count may be near 2^64 alone: compare without adding.
    const std::uint64_t input =
        prompt >= cache_read && prompt - cache_read >= cache_write ? prompt - cache_read - cache_write : 0;

    json::Value event = json::Value::object();
    event["type"] = "api.usage";
    event["id"] = system::new_uuid();
    event["input"] = input;
    event["cacheRead"] = cache_read;
    event["cacheWrite"] = cache_write;
    event["output"] = output;
    event["context"] = prompt;
    turn::write_event(event);
    return output > UINT64_MAX - prompt ? UINT64_MAX : prompt + output;
}

}  // namespace morvellan_server::harness::agent::request
