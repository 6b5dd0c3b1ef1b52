#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/chat/chat_fixture.h"
#include "agents/chat/role_block.h"

namespace morvellan_server::agents::chat {
namespace {

using morvellan_test::custom_agent;

std::vector<std::string> names_of(const std::vector<const CustomAgent*>& agents) {
    std::vector<std::string> names;
    for (const CustomAgent* agent : agents) names.push_back(agent->name);
    return names;
}

TEST(AgentRolesMentions, WhatCountsAsAMention) {
    const std::vector<CustomAgent> agents = {custom_agent("reviewer", "r"), custom_agent("a-b_c", "x"),
                                             custom_agent("Reviewer2", "y")};
    struct Case {
        std::string text;
        std::vector<std::string> mentioned;
    };
    const std::vector<Case> cases = {
        {"&reviewer", {"reviewer"}},
        {"x\u3000&reviewer", {"reviewer"}},         // ideographic space
        {"x\u00a0&reviewer", {"reviewer"}},         // no-break space
        {"x\u2028&reviewer", {"reviewer"}},         // line separator
        {"x\u0085&reviewer\u0085y", {"reviewer"}},  // next line
        {"x\t&reviewer\r\n", {"reviewer"}},
        {"(see &reviewer).", {"reviewer"}},
        {"&reviewer,", {"reviewer"}},
        {"&reviewer!?;:).,", {"reviewer"}},
        {"&reviewer's", {}},
        {"&reviewer\u200b", {}},  // a zero-width space is no white space
        {"a&reviewer", {}},
        {"&Reviewer", {}},
        {"&&reviewer", {}},
        {"& reviewer", {}},
        {"&", {}},
        {"&a-b_c, &Reviewer2 &reviewer &a-b_c", {"a-b_c", "Reviewer2", "reviewer"}},
        {"\xff\xfe&reviewer", {}},
        {"\xff\xfe &reviewer \xc3", {"reviewer"}},
    };
    for (const Case& c : cases) EXPECT_EQ(names_of(mentioned_agents(agents, c.text)), c.mentioned) << c.text;
}

TEST(AgentRolesMentions, NamesKeepRepeatsInTextOrder) {
    EXPECT_EQ(mention_names("&b x &a &b)."), (std::vector<std::string_view>{"b", "a", "b"}));
}

TEST(AgentRolesMentions, AHugeTextOfMentions) {
    std::string text;
    for (int i = 0; i < 200'000; ++i) text += "&x" + std::to_string(i % 50) + " ";
    text += "&reviewer";
    const std::vector<CustomAgent> agents = {custom_agent("reviewer", "r"), custom_agent("x7", "x")};
    EXPECT_EQ(names_of(mentioned_agents(agents, text)), (std::vector<std::string>{"x7", "reviewer"}));
    EXPECT_EQ(mention_names(text).size(), 200'001u);
}

}  // namespace
}  // namespace morvellan_server::agents::chat
