#include "types/usage_snapshot.h"

#include "json/codec.h"
#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(UsageWindow) {
    static const auto d =
        json::record<UsageWindow>("UsageWindow", {
                                                     json::required<&UsageWindow::label>("label"),
                                                     json::required<&UsageWindow::usedPercent>("usedPercent"),
                                                     json::optional<&UsageWindow::resetsAt>("resetsAt"),
                                                 });
    return d;
}

MV_JSON_RECORD(UsageSnapshot) {
    static const auto d =
        json::record<UsageSnapshot>("UsageSnapshot", {
                                                         json::required<&UsageSnapshot::kind>("kind"),
                                                         json::optional<&UsageSnapshot::plan>("plan"),
                                                         json::required<&UsageSnapshot::windows>("windows"),
                                                         json::optional<&UsageSnapshot::error>("error"),
                                                         json::optional<&UsageSnapshot::updatedAt>("updatedAt"),
                                                         json::optional<&UsageSnapshot::retryAt>("retryAt"),
                                                     });
    return d;
}

std::string UsageSnapshot::write_json() const { return json::to_text(*this); }

}  // namespace morvellan_server::types
