#include "provider/opencode/internal/usage.h"

#include <utility>

#include "json/lenient.h"

namespace morvellan_server::provider::opencode {

parsed::Usage step_usage(std::string key, const json::Value& tokens) {
    using json::lenient::count;
    const json::Value& cache = json::lenient::member_or_null(tokens, "cache");
    parsed::Usage usage{.key = std::move(key),
                        .input = count(tokens, "input").value_or(0),
                        .cacheRead = count(cache, "read").value_or(0),
                        .cacheWrite = count(cache, "write").value_or(0),
                        .output = count(tokens, "output").value_or(0) + count(tokens, "reasoning").value_or(0)};
    usage.context = usage.input + usage.cacheRead + usage.cacheWrite;
    return usage;
}

}  // namespace morvellan_server::provider::opencode
