#include "types/reply_part.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_UNION(Part) {
    static const auto d = json::tagged_union<Part>(
        "Part", "type",
        {
            json::alternative<TextPart>("text", "Text",
                                        {
                                            json::required<&TextPart::text>("text"),
                                        }),
            json::alternative<ThinkingPart>("thinking", "Thinking",
                                            {
                                                json::required<&ThinkingPart::text>("text"),
                                                json::required<&ThinkingPart::startedAt>("startedAt"),
                                                // Null, but not left off, in the array form.
                                                json::optional<&ThinkingPart::endedAt>("endedAt"),
                                            }),
            json::alternative<ToolPart>("tool", "Tool",
                                        {
                                            json::required<&ToolPart::id>("id"),
                                        }),
            json::alternative<PlanPart>("plan", "Plan",
                                        {
                                            json::required<&PlanPart::text>("text"),
                                        }),
            json::alternative<ApprovalPart>("approval", "Approval",
                                            {
                                                json::required<&ApprovalPart::id>("id"),
                                            }),
            json::alternative<CompactionPart>(
                "compaction", "Compaction",
                {
                    json::optional_defaulted<&CompactionPart::summary>("summary").omit_if_none(),
                }),
        });
    return d;
}

}  // namespace morvellan_server::types
