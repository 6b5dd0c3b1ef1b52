#include "provider/api/vision.h"

#include "json/record.h"

namespace morvellan_server::provider::api {

// The written object also holds `preset` and `systemPrompt`: unknown here, so skipped.
MV_JSON_RECORD(Vision) {
    static const auto d = json::record_named("struct Vision with 5 elements", "struct Vision with 5 elements",
                                             {
                                                 json::required<&Vision::baseUrl>("baseUrl"),
                                                 json::optional<&Vision::apiKey>("apiKey"),
                                                 json::defaulted<&Vision::headers>("headers"),
                                                 json::required<&Vision::model>("model"),
                                                 json::required<&Vision::provider>("provider"),
                                             });
    return d;
}

}  // namespace morvellan_server::provider::api
