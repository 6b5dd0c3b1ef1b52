#include "usage/plan.h"

#include "json/lenient.h"
#include "usage/claude.h"

namespace morvellan_server::usage {

std::optional<std::string> claude_plan() {
    const auto credentials = claude::read_credentials();
    if (!credentials) return std::nullopt;
    return json::lenient::text_opt(json::lenient::member_or_null(*credentials, "claudeAiOauth"), "subscriptionType");
}

}  // namespace morvellan_server::usage
