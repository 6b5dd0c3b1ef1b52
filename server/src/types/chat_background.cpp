#include "types/chat_background.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_UNION(ChatBackground) {
    static const auto d = json::tagged_union<ChatBackground>(
        "ChatBackground", "kind",
        {
            json::alternative<NoBackground>("none", "None"),
            json::alternative<PresetBackground>("preset", "Preset",
                                                {
                                                    json::required<&PresetBackground::id>("id"),
                                                }),
            json::alternative<ImageBackground>("image", "Image",
                                               {
                                                   json::required<&ImageBackground::path>("path"),
                                               }),
        });
    return d;
}

}  // namespace morvellan_server::types
