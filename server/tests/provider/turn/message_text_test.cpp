#include "provider/turn/message_text.h"

#include <gtest/gtest.h>

#include "orchestration/messages/send/attached_list.h"

namespace morvellan_server::provider::turn {
namespace {

using types::Attachment;
using types::AttachmentKind;

TEST(MessageText, WithAttachments) {
    EXPECT_EQ(text_with_attachments("Hi", {}), "Hi");
    EXPECT_EQ(text_with_attachments("", {{AttachmentKind::Image, "a.png", "a"}}), "Attached:\n- a.png (image)");
    EXPECT_EQ(text_with_attachments(" Look",
                                    {{AttachmentKind::File, "/x/f.txt", "f"}, {AttachmentKind::Folder, "/x/d", "d"}}),
              "Look\n\nAttached:\n- /x/f.txt (file)\n- /x/d (folder)");
}

TEST(MessageText, AttachedListComesOffAgain) {
    using orchestration::messages::send::strip_attached_list;
    EXPECT_EQ(strip_attached_list(text_with_attachments("Fix this \n", {{AttachmentKind::File, "a", "a"}})),
              "Fix this");
    EXPECT_EQ(strip_attached_list("No list\u3000\n"), "No list");
    EXPECT_EQ(strip_attached_list("\n\nAttached:\n- a (file)"), "");
}

TEST(MessageText, GoalCommands) {
    using Kind = GoalCommand::Kind;
    struct Row {
        const char* text;
        std::optional<GoalCommand> command;
    };
    const Row rows[] = {
        {"  /goal  PaUsE  ", GoalCommand{Kind::Pause, "PaUsE"}},
        {"/goal pause now", GoalCommand{Kind::Set, "pause now"}},
        {"/goal", GoalCommand{Kind::Show, ""}},
        {"/goal\n", GoalCommand{Kind::Show, ""}},
        {"   /goal clear", GoalCommand{Kind::Clear, "clear"}},
        {"/goal CANCEL", GoalCommand{Kind::Clear, "CANCEL"}},
        {"/goal resume", GoalCommand{Kind::Resume, "resume"}},
        {"/goal\u00a0Ship it", GoalCommand{Kind::Set, "Ship it"}},
        {"/goalkeeper", std::nullopt},
        {"/goals", std::nullopt},
        {"/goal: x", std::nullopt},
        {"say /goal x", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parse_goal_command(row.text), row.command) << row.text;
        EXPECT_EQ(is_goal_command(row.text), row.command.has_value()) << row.text;
    }
}

}  // namespace
}  // namespace morvellan_server::provider::turn
