#include "terminal/session/records.h"

#include "json/record.h"

namespace morvellan_server::terminal::session {

MV_JSON_RECORD(TerminalInfo) {
    using T = TerminalInfo;
    static const auto d = json::record<T>("TerminalInfo", {
                                                              json::required<&T::id>("id"),
                                                              json::required<&T::name>("name"),
                                                              json::required<&T::cwd>("cwd"),
                                                              json::required<&T::running>("running"),
                                                              json::optional<&T::exitCode>("exitCode"),
                                                          });
    return d;
}

MV_JSON_RECORD(TerminalAttachment) {
    using T = TerminalAttachment;
    static const auto d = json::record<T>("TerminalAttachment", {
                                                                    json::required<&T::attachment>("attachment"),
                                                                    json::required<&T::info>("info"),
                                                                    json::required<&T::screen>("screen"),
                                                                });
    return d;
}

MV_JSON_UNION(TerminalFrame) {
    static const auto d = json::tagged_union<TerminalFrame>(
        "TerminalFrame", "type",
        {
            json::alternative<OutputFrame>("output", "Output",
                                           {
                                               json::required<&OutputFrame::data>("data"),
                                           }),
            json::alternative<ExitFrame>("exit", "Exit",
                                         {
                                             json::optional<&ExitFrame::code>("code"),
                                         }),
        });
    return d;
}

}  // namespace morvellan_server::terminal::session
