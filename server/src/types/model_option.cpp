#include "types/model_option.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(ModelOption) {
    static const auto d =
        json::record<ModelOption>("ModelOption", {
                                                     json::optional<&ModelOption::id>("id"),
                                                     json::required<&ModelOption::label>("label"),
                                                     json::optional<&ModelOption::defaultModel>("defaultModel"),
                                                     json::required<&ModelOption::isLegacy>("isLegacy"),
                                                     json::optional<&ModelOption::efforts>("efforts"),
                                                     json::optional<&ModelOption::contextWindow>("contextWindow"),
                                                 });
    return d;
}

}  // namespace morvellan_server::types
