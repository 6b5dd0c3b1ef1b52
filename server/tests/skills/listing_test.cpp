#include "skills/listing.h"

#include <gtest/gtest.h>

namespace morvellan_server::skills {
namespace {

TEST(SkillsListing, JsonText) {
    const SkillsListing listing{"/home/me/skills",
                                {Skill{"review", "Reviews \"code\"", "/home/me/skills/review/SKILL.md", true},
                                 Skill{"tests", std::nullopt, "/home/me/skills/t/SKILL.md", false}}};
    const char* expected =
        R"({"dir":"/home/me/skills","skills":[{"name":"review","description":"Reviews \"code\"",)"
        R"("path":"/home/me/skills/review/SKILL.md","enabled":true},{"name":"tests","description":null,)"
        R"("path":"/home/me/skills/t/SKILL.md","enabled":false}]})";
    EXPECT_EQ(skills_listing_json(listing), expected);
    EXPECT_EQ(skills_listing_json(SkillsListing{"", {}}), R"({"dir":"","skills":[]})");
}

}  // namespace
}  // namespace morvellan_server::skills
