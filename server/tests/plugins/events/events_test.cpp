#include "plugins/events/events.h"

#include <gtest/gtest.h>

namespace morvellan_server::plugins::events {
namespace {

using types::HookEvent;

TEST(CliEventName, FirstLetterUpperCased) {
    const std::pair<HookEvent, const char*> cases[] = {
        {HookEvent::UserPromptSubmit, "UserPromptSubmit"},
        {HookEvent::SessionStart, "SessionStart"},
        {HookEvent::PreToolUse, "PreToolUse"},
        {HookEvent::PermissionRequest, "PermissionRequest"},
        {HookEvent::PostToolUse, "PostToolUse"},
        {HookEvent::PreCompact, "PreCompact"},
        {HookEvent::PostCompact, "PostCompact"},
        {HookEvent::SubagentStart, "SubagentStart"},
        {HookEvent::SubagentStop, "SubagentStop"},
        {HookEvent::Stop, "Stop"},
        {HookEvent::Interrupt, "Interrupt"},
        {HookEvent::SessionEnd, "SessionEnd"},
    };
    for (const auto& [event, name] : cases) EXPECT_EQ(cli_event_name(event), name);
}

}  // namespace
}  // namespace morvellan_server::plugins::events
