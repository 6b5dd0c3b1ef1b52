#include "updates/updates.h"

#include "json/record.h"

namespace morvellan::updates {

namespace json = morvellan_server::json;

MV_JSON_UNION(UpdateState) {
    static const auto d = json::tagged_union<UpdateState>(
        "UpdateState", "status",
        {
            json::alternative<Idle>("idle", "Idle"),
            json::alternative<Checking>("checking", "Checking"),
            json::alternative<UpToDate>("upToDate", "UpToDate"),
            json::alternative<Available>("available", "Available", {json::required<&Available::version>("version")}),
            json::alternative<Downloading>("downloading", "Downloading",
                                           {
                                               json::required<&Downloading::version>("version"),
                                               json::required<&Downloading::downloaded>("downloaded"),
                                               json::optional<&Downloading::total>("total"),
                                           }),
            json::alternative<Ready>("ready", "Ready", {json::required<&Ready::version>("version")}),
            json::alternative<Failed>("failed", "Failed", {json::required<&Failed::message>("message")}),
        });
    return d;
}

MV_JSON_RECORD(UpdateStatus) {
    using T = UpdateStatus;
    static const auto d = json::record<T>("UpdateStatus", {
                                                              json::required<&T::currentVersion>("currentVersion"),
                                                              json::required<&T::canInstall>("canInstall"),
                                                              json::required<&T::state>("state"),
                                                              json::optional<&T::notes>("notes"),
                                                          });
    return d;
}

MV_JSON_UNION(InstallResult) {
    static const auto d = json::tagged_union<InstallResult>(
        "InstallResult", "result",
        {
            json::alternative<Busy>("busy", "Busy", {json::required<&Busy::running>("running")}),
            json::alternative<Nothing>("nothing", "Nothing"),
            json::alternative<Restarting>("restarting", "Restarting"),
        });
    return d;
}

}  // namespace morvellan::updates
