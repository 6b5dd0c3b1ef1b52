#include "types/new_thread.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(NewThread) {
    static const auto d =
        json::record<NewThread>("NewThread", {
                                                 json::optional<&NewThread::id>("id"),
                                                 json::optional<&NewThread::projectId>("projectId"),
                                                 json::required<&NewThread::agent>("agent"),
                                                 json::optional<&NewThread::model>("model"),
                                                 json::required<&NewThread::accessMode>("accessMode"),
                                                 json::optional<&NewThread::effort>("effort"),
                                                 json::optional_defaulted<&NewThread::compactWindow>("compactWindow"),
                                                 json::required<&NewThread::planMode>("planMode"),
                                             });
    return d;
}

}  // namespace morvellan_server::types
