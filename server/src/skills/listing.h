// What the user interface receives for the skills, as JSON.
#pragma once

#include <string>
#include <vector>

#include "json/declare.h"
#include "skills/skill.h"

namespace morvellan_server::skills {

struct SkillsListing {
    std::string dir;  // the skills folder, stray bytes shown as U+FFFD
    std::vector<Skill> skills;
};
MV_JSON_RECORD(SkillsListing);

// {"dir": …, "skills": [{"name", "description" (null when absent), "path", "enabled"}, …]}
std::string skills_listing_json(const SkillsListing& listing);

}  // namespace morvellan_server::skills
