#include "types/turn_usage.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(TokenUsage) {
    static const auto d =
        json::record<TokenUsage>("TokenUsage", {
                                                   json::required<&TokenUsage::input>("input"),
                                                   json::required<&TokenUsage::cacheRead>("cacheRead"),
                                                   json::required<&TokenUsage::cacheWrite>("cacheWrite"),
                                                   json::required<&TokenUsage::output>("output"),
                                                   json::required<&TokenUsage::context>("context"),
                                               });
    return d;
}

MV_JSON_RECORD(TurnTrees) {
    static const auto d = json::record<TurnTrees>("TurnTrees", {
                                                                   json::required<&TurnTrees::before>("before"),
                                                                   json::required<&TurnTrees::after>("after"),
                                                               });
    return d;
}

MV_JSON_RECORD(Refusal) {
    // The category needs its element in the array form (null for none).
    static const auto d = json::record<Refusal>("Refusal", {
                                                               json::optional<&Refusal::category>("category"),
                                                               json::required<&Refusal::explanation>("explanation"),
                                                           });
    return d;
}

}  // namespace morvellan_server::types
