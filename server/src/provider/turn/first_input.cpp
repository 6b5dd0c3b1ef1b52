#include "provider/turn/first_input.h"

#include "provider/claude/input/input.h"
#include "provider/turn/message_text.h"

namespace morvellan_server::provider::turn {

std::vector<std::string> claude_first_input(const LaunchInput& input) {
    std::vector<claude::input::Image> images;
    if (!is_goal_command(input.text)) {
        images.reserve(input.images.size());
        for (const auto& image : input.images) images.push_back({image.data, image.mediaType});
    }
    return {claude::input::user_message(text_with_attachments(input.text, input.attachments), images)};
}

}  // namespace morvellan_server::provider::turn
