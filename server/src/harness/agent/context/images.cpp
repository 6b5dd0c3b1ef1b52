#include "harness/agent/context/images.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "system/base64.h"
#include "system/fs/attachment.h"
#include "system/os_error.h"

namespace morvellan_server::harness::agent::context {

using system::base64;

Result<std::vector<provider::api::ImageIn>> attachment_image(const std::vector<types::Attachment>& attachments) {
    std::vector<provider::api::ImageIn> images;
    for (const auto& attachment : attachments) {
        if (attachment.kind != types::AttachmentKind::Image) continue;
        const auto media_type = system::fs::image_mime_type(attachment.path);
        if (!media_type) return fail("Not an image");
        struct stat info {};
        if (::stat(attachment.path.c_str(), &info) != 0)
            return fail(attachment.name + ": " + system::os_error_text(errno));
        const std::string too_large = attachment.name + " is larger than 5 MB";
        if (static_cast<std::uintmax_t>(info.st_size) > kMaxImageBytes) return fail(too_large);
        std::ifstream file(attachment.path, std::ios::binary);
        if (!file) return fail(attachment.name + ": " + system::os_error_text(errno));
        // Read one byte past the limit: a file that grew since it was measured is refused too.
        std::string bytes(kMaxImageBytes + 1, '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (file.bad()) return fail(attachment.name + ": " + system::os_error_text(errno));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        if (bytes.size() > kMaxImageBytes) return fail(too_large);
        images.push_back({std::string(*media_type), base64(bytes)});
    }
    return images;
}

}  // namespace morvellan_server::harness::agent::context
