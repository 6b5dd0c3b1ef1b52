#include "provider/api/image_in.h"

#include "json/record.h"

namespace morvellan_server::provider::api {

// The bridge's messages name the record by its array form even where an object was expected.
MV_JSON_RECORD(ImageIn) {
    static const auto d = json::record_named("struct ImageIn with 2 elements", "struct ImageIn with 2 elements",
                                             {
                                                 json::required<&ImageIn::mediaType>("mediaType"),
                                                 json::required<&ImageIn::data>("data"),
                                             });
    return d;
}

}  // namespace morvellan_server::provider::api
