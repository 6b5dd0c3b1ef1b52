#include "skills/listing.h"

#include "json/codec.h"
#include "json/record.h"

namespace morvellan_server::skills {

MV_JSON_RECORD(SkillsListing) {
    static const auto d =
        json::record<SkillsListing>("SkillsListing", {
                                                         json::required<&SkillsListing::dir>("dir"),
                                                         json::required<&SkillsListing::skills>("skills"),
                                                     });
    return d;
}

std::string skills_listing_json(const SkillsListing& listing) { return json::to_text(listing); }

}  // namespace morvellan_server::skills
