#include "types/attachment.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_ENUM(AttachmentKind) {
    static const auto d = json::enumeration<AttachmentKind>({
        {"image", AttachmentKind::Image},
        {"file", AttachmentKind::File},
        {"folder", AttachmentKind::Folder},
    });
    return d;
}

MV_JSON_RECORD(Attachment) {
    static const auto d = json::record<Attachment>("Attachment", {
                                                                     json::required<&Attachment::kind>("kind"),
                                                                     json::required<&Attachment::path>("path"),
                                                                     json::required<&Attachment::name>("name"),
                                                                 });
    return d;
}

}  // namespace morvellan_server::types
