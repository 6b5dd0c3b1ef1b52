#include "orchestration/turn/runner/launch.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

#include "agents/chat/roles.h"
#include "agents/listing.h"
#include "orchestration/turn/runner/launch_sources.h"
#include "permissions/kind_rules.h"
#include "plugins/agent_hooks.h"
#include "provider/turn/dispatch.h"
#include "skills/prepare.h"
#include "skills/skills.h"

namespace morvellan_server::orchestration::turn::runner {
namespace {

constexpr std::string_view kOpening =
    "Here is the conversation so far, from an earlier session. Continue it from where it stopped.\n\n";
constexpr std::string_view kClosing = "\n\n---\n\n";

template <class At>
std::string transcript_of(std::size_t count, At at) {
    std::vector<std::string> kept;
    std::size_t total = 0;
    for (std::size_t i = count; i-- > 0;) {
        const types::Message& message = at(i);
        std::string entry(message.role == types::Role::User ? "User" : "Assistant");
        entry += ":\n";
        entry += message.text;
        total += entry.size();
        if (total > kTranscriptBudget) break;
        kept.push_back(std::move(entry));
    }
    std::string text(kOpening);
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it != kept.rbegin()) text += "\n\n";
        text += *it;
    }
    text += kClosing;
    return text;
}

std::optional<std::string> launch_skills(const settings::Settings& settings, std::string_view name) {
    auto folder = skills::prepare_launch_skills(settings, name);
    if (!folder) return std::nullopt;
    return (*folder / "skills").string();
}

}  // namespace

std::string conversation_transcript(const std::vector<types::Message>& messages) {
    return transcript_of(messages.size(), [&](std::size_t i) -> const types::Message& { return messages[i]; });
}

std::string conversation_transcript(const types::MessageList& messages, std::size_t count) {
    return transcript_of(std::min(count, messages.size()),
                         [&](std::size_t i) -> const types::Message& { return messages[i]; });
}

std::optional<std::string> kind_system_prompt(types::AgentKind kind, const std::optional<std::string>& guidance,
                                              const std::optional<std::string>& custom_prompt,
                                              const std::optional<std::string>& skills_block) {
    const auto some = [](const std::optional<std::string>& text) { return text && !text->empty(); };
    using provider::turn::SystemPrompt;
    switch (provider::turn::traits(kind)->system_prompt) {
        case SystemPrompt::None: return std::nullopt;
        case SystemPrompt::Guidance: return some(guidance) ? guidance : std::nullopt;
        case SystemPrompt::CustomPrompt: return some(custom_prompt) ? custom_prompt : std::nullopt;
        case SystemPrompt::GuidanceAndSkills: {
            if (!some(guidance)) return some(skills_block) ? skills_block : std::nullopt;
            if (!some(skills_block)) return guidance;
            return *guidance + "\n\n" + *skills_block;
        }
    }
    return std::nullopt;
}

LaunchInput prepare_prompt(const agents::AgentRegistry& custom_agents, const types::Thread& chat,
                           const settings::Settings& settings, const TurnRequest& request, const std::string& cwd,
                           std::uint64_t compact_window, const std::optional<std::string>& transcript,
                           const agents::chat::Services* role_step) {
    const types::AgentKind kind = chat.agent;
    const auto enabled_skills = skills::keep_enabled(skills::load_skills(settings));
    const auto traits = provider::turn::traits(kind);

    std::string text = request.text;
    if (auto mention = skills::find_skill_mention(request.text, enabled_skills))
        text = skills::skill_invocation_text(traits->skill_invocation, mention->skill, mention->rest);

    if (role_step != nullptr) {
        auto [with_role, role] =
            agents::chat::role_prompt_for_turn(*role_step, chat.id, text, !chat.sessionId.has_value());
        agents::chat::remember_chat_agent(*role_step, chat.id, role);
        text = std::move(with_role);
    }
    if (transcript) text = *transcript + text;

    LaunchInput input;
    input.cli_major = provider::turn::cli_major(kind);
    using provider::turn::SystemPrompt;
    switch (traits->system_prompt) {
        case SystemPrompt::Guidance:
            input.system_prompt = kind_system_prompt(kind, agent_guidance(settings, kind), std::nullopt, std::nullopt);
            break;
        case SystemPrompt::CustomPrompt:
            input.system_prompt =
                kind_system_prompt(kind, std::nullopt, custom_system_prompt(settings, kind), std::nullopt);
            break;
        case SystemPrompt::GuidanceAndSkills:
            input.system_prompt = kind_system_prompt(kind, agent_guidance(settings, kind), std::nullopt,
                                                     skills::skills_prompt(enabled_skills));
            break;
        case SystemPrompt::None: break;
    }
    if (traits->skills_folder) input.skills_dir = launch_skills(settings, *traits->skills_folder);

    std::optional<std::string_view> project;
    if (chat.projectId) project = *chat.projectId;
    input.rules = permissions::rules_by_kind(settings.permissions, project);

    input.hooks = plugins::agent_hooks::launch_agent_hooks(settings);

    if (traits->lists_agents) input.agents = agents::list_agents(settings, custom_agents, chat.projectId);

    input.session_id = chat.sessionId;
    input.model = chat.model;
    input.vision_model = settings.visionModel;
    input.effort = chat.effort;
    input.cwd = cwd;
    input.chat_id = chat.id;
    input.text = std::move(text);
    input.attachments = request.attachments;
    input.images = request.images;
    input.compact_window = compact_window;
    input.access_mode = chat.accessMode;
    input.plan_mode = chat.planMode;
    return input;
}

}  // namespace morvellan_server::orchestration::turn::runner
