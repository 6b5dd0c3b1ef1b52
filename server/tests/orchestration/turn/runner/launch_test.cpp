#include "orchestration/turn/runner/launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/registry.h"
#include "json/value.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/first_input.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::orchestration::turn::runner {
namespace {

using types::AgentKind;

const std::string kOpen =
    "Here is the conversation so far, from an earlier session. Continue it from where it stopped.\n\n";
const std::string kClose = "\n\n---\n\n";

const agents::AgentRegistry& no_agents() {
    static const agents::AgentRegistry registry("/nonexistent/agents");
    return registry;
}

types::Message message(types::Role role, std::string text) {
    types::Message m;
    m.role = role;
    m.text = std::move(text);
    return m;
}

TEST(Transcript, Cases) {
    using types::Role;
    // "User:\n" is 6 bytes: a 199,994-byte text makes an entry of exactly 200,000.
    const std::string exact(200'000 - 6, 'x');
    struct Case {
        std::string name;
        std::vector<types::Message> messages;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no earlier message", {}, kOpen + kClose},
        {"chronological",
         {message(Role::User, "a"), message(Role::Assistant, "b"), message(Role::User, "c")},
         kOpen + "User:\na\n\nAssistant:\nb\n\nUser:\nc" + kClose},
        {"newest alone too long", {message(Role::User, "a"), message(Role::User, exact + "y")}, kOpen + kClose},
        {"exactly the budget stays", {message(Role::User, exact)}, kOpen + "User:\n" + exact + kClose},
        {"older cut off with the first that does not fit",
         {message(Role::User, "old"), message(Role::Assistant, "mid"), message(Role::User, std::string(199'980, 'z'))},
         kOpen + "Assistant:\nmid\n\nUser:\n" + std::string(199'980, 'z') + kClose},
    };
    for (const auto& c : cases) EXPECT_EQ(conversation_transcript(c.messages), c.expected) << c.name;
}

TEST(Transcript, FirstMessagesOfAChat) {
    types::MessageList list;
    list.push_back(message(types::Role::User, "a"));
    list.push_back(message(types::Role::Assistant, "b"));
    list.push_back(message(types::Role::User, "now"));
    EXPECT_EQ(conversation_transcript(list, 2), kOpen + "User:\na\n\nAssistant:\nb" + kClose);
}

TEST(KindSystemPrompt, ByKind) {
    struct Case {
        AgentKind kind;
        std::optional<std::string> guidance, custom, skills, expected;
    };
    const std::vector<Case> cases = {
        {AgentKind::Api, "guide", std::nullopt, "Skills:\n- s", "guide\n\nSkills:\n- s"},
        {AgentKind::Api, std::nullopt, std::nullopt, "Skills:\n- s", "Skills:\n- s"},
        {AgentKind::Api, "", "mine", std::nullopt, std::nullopt},
        {AgentKind::Api, "guide", std::nullopt, std::nullopt, "guide"},
        {AgentKind::Claude, "guide", "mine", "s", std::nullopt},
        {AgentKind::Codex, "guide", "mine", "s", "guide"},
        {AgentKind::Codex, "", "mine", "s", std::nullopt},
        {AgentKind::Antigravity, "guide", "mine", "s", "mine"},
        {AgentKind::OpenCode, "guide", std::nullopt, "s", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kind_system_prompt(c.kind, c.guidance, c.custom, c.skills), c.expected) << types::text(c.kind);
}

TEST(PrepareLaunch, FillsTheRecord) {
    settings::Settings settings;
    settings.visionModel = "v";
    settings.systemPrompts[AgentKind::Antigravity] = "be brief";
    types::Thread chat;
    chat.id = "c1";
    chat.agent = AgentKind::Antigravity;
    chat.model = "m";
    chat.effort = "high";
    chat.sessionId = "s1";
    chat.accessMode = types::AccessMode::Auto;
    chat.planMode = true;
    const TurnRequest request{.chat_id = "c1",
                              .text = "go",
                              .attachments = {{.kind = types::AttachmentKind::File, .path = "/p/f", .name = "f"}},
                              .images = {{.mediaType = "image/png", .data = "AAAA"}}};
    const auto input = prepare_prompt(no_agents(), chat, settings, request, "/p", 1234, kOpen + "User:\nhi" + kClose);
    EXPECT_EQ(input.text, kOpen + "User:\nhi" + kClose + "go");
    EXPECT_EQ(input.system_prompt, "be brief");
    EXPECT_EQ(input.session_id, "s1");
    EXPECT_EQ(input.model, "m");
    EXPECT_EQ(input.vision_model, "v");
    EXPECT_EQ(input.effort, "high");
    EXPECT_EQ(input.cwd, "/p");
    EXPECT_EQ(input.chat_id, "c1");
    EXPECT_EQ(input.attachments, request.attachments);
    EXPECT_EQ(input.images, request.images);
    EXPECT_EQ(input.compact_window, 1234u);
    EXPECT_EQ(input.access_mode, types::AccessMode::Auto);
    EXPECT_TRUE(input.plan_mode);
    EXPECT_EQ(input.skills_dir, std::nullopt);

    chat.agent = AgentKind::Claude;
    const auto claude = prepare_prompt(no_agents(), chat, settings, request, "/p", 0, std::nullopt);
    EXPECT_EQ(claude.text, "go");
    EXPECT_EQ(claude.system_prompt, std::nullopt);
    EXPECT_EQ(claude.cli_major, 0u);

    // A kind whose form follows its CLI's version has it read into the launch.
    provider::turn::KindEntry versioned;
    versioned.cli_major = [] { return 7u; };
    provider::turn::install(AgentKind::Claude, versioned);
    EXPECT_EQ(prepare_prompt(no_agents(), chat, settings, request, "/p", 0, std::nullopt).cli_major, 7u);
    provider::turn::install(AgentKind::Claude, {});
}

// The enabled plugins' agent hooks join the launch; the turn's own hooks do not.
TEST(PrepareLaunch, CarriesThePluginsAgentHooks) {
    const auto root = morvellan_test::test_dir() / "plugins";
    morvellan_test::write_file(root / "p/plugin.json", R"({"hooks":{"stop":[{"hooks":[{"command":"s"}]}],
        "preToolUse":[{"matcher":"Bash","hooks":[{"command":"check","timeout":4}]}]}})");
    settings::Settings settings;
    settings.pluginsDir = root.string();
    types::Thread chat;
    chat.id = "c1";
    chat.agent = AgentKind::Claude;
    const auto input =
        prepare_prompt(no_agents(), chat, settings, TurnRequest{.chat_id = "c1", .text = "go"}, "/p", 0, std::nullopt);
    const std::vector<types::AgentHook> hooks = {{.event = types::HookEvent::PreToolUse,
                                                  .matcher = "Bash",
                                                  .action = types::CommandAction{"check"},
                                                  .timeoutSecs = 4}};
    EXPECT_EQ(input.hooks, hooks);
}

// The opening lines per kind as the table hands them out: the real Claude builder, a Codex entry
// with several lines, and Antigravity with none (its process gets the null device).
// The kinds that take custom agents get the global ones with the chat's project's; the others none.
TEST(PrepareLaunch, ListsTheChatsAgents) {
    const auto project = morvellan_test::test_dir() / "project";
    morvellan_test::write_file(project / ".morvellan/agents/local.md", "Local.");
    agents::AgentRegistry registry(morvellan_test::test_dir() / "agents",
                                   std::make_shared<const std::vector<agents::CustomAgent>>(
                                       std::vector<agents::CustomAgent>{{.name = "global", .instructions = "G."}}));
    settings::Settings settings;
    settings.projects.push_back({.id = "p1", .name = "p", .path = project.string()});
    types::Thread chat;
    chat.id = "c1";
    chat.projectId = "p1";
    const TurnRequest request{.chat_id = "c1", .text = "go"};
    const auto names = [](const std::vector<agents::CustomAgent>& list) {
        std::vector<std::string> out;
        for (const auto& agent : list) out.push_back(agent.name);
        return out;
    };
    for (AgentKind kind : {AgentKind::Claude, AgentKind::Codex, AgentKind::OpenCode}) {
        chat.agent = kind;
        EXPECT_EQ(names(prepare_prompt(registry, chat, settings, request, "/p", 0, std::nullopt).agents),
                  (std::vector<std::string>{"global", "local"}))
            << types::text(kind);
    }
    for (AgentKind kind : {AgentKind::Antigravity, AgentKind::Api}) {
        chat.agent = kind;
        EXPECT_TRUE(prepare_prompt(registry, chat, settings, request, "/p", 0, std::nullopt).agents.empty())
            << types::text(kind);
    }
}

TEST(FirstInput, PerKindThroughTheTable) {
    using provider::turn::KindEntry;
    KindEntry claude;
    claude.first_input = provider::turn::claude_first_input;
    provider::turn::install(AgentKind::Claude, claude);
    KindEntry codex;
    codex.first_input = [](const LaunchInput& input) {
        return std::vector<std::string>{"initialize", "initialized", "thread/start " + input.chat_id};
    };
    provider::turn::install(AgentKind::Codex, codex);
    provider::turn::install(AgentKind::Antigravity, {});

    LaunchInput input;
    input.chat_id = "c1";
    input.text = "look";
    input.attachments = {{.kind = types::AttachmentKind::Image, .path = "/p/a.png", .name = "a.png"}};
    input.images = {{.mediaType = "image/png", .data = "AAAA"}, {.mediaType = "image/jpeg", .data = "BBBB"}};

    const auto images_of = [](const std::string& line) {
        std::vector<std::string> found;
        auto value = json::parse(line);
        EXPECT_TRUE(value) << line;
        for (const auto& block : value.value()["message"]["content"])
            if (block["type"] == "image") found.push_back(block["source"]["data"].get<std::string>());
        return found;
    };
    const auto text_of = [](const std::string& line) {
        auto value = json::parse(line);
        for (const auto& block : value.value()["message"]["content"])
            if (block["type"] == "text") return block["text"].get<std::string>();
        return std::string();
    };

    auto lines = provider::turn::first_input(AgentKind::Claude, input);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(images_of(lines[0]), (std::vector<std::string>{"AAAA", "BBBB"}));
    EXPECT_EQ(text_of(lines[0]), "look\n\nAttached:\n- /p/a.png (image)");
    EXPECT_EQ(json::parse(lines[0]).value().count("priority"), 0u);

    for (const std::string goal : {"/goal ship it", "  /goal", "/goal\tx"}) {
        input.text = goal;
        lines = provider::turn::first_input(AgentKind::Claude, input);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(images_of(lines[0]).empty()) << goal;
    }
    input.text = "/goals are nice";
    EXPECT_EQ(images_of(provider::turn::first_input(AgentKind::Claude, input)[0]).size(), 2u);

    EXPECT_EQ(provider::turn::first_input(AgentKind::Codex, input),
              (std::vector<std::string>{"initialize", "initialized", "thread/start c1"}));
    EXPECT_TRUE(provider::turn::first_input(AgentKind::Antigravity, input).empty());

    provider::turn::install(AgentKind::Claude, {});
    provider::turn::install(AgentKind::Codex, {});
}

}  // namespace
}  // namespace morvellan_server::orchestration::turn::runner
