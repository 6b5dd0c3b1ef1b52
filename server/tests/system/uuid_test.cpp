#include "system/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace morvellan_server::system {
namespace {

// Lower-case 8-4-4-4-12 hex, version 4, RFC 4122 variant.
bool is_v4(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(Uuid, ManyAtOnceAreWellFormedAndDistinct) {
    EXPECT_TRUE(new_uuids(0).empty());
    EXPECT_TRUE(is_v4(new_uuid()));
    const std::vector<std::string> ids = new_uuids(20000);
    ASSERT_EQ(ids.size(), 20000u);
    std::set<std::string> seen;
    for (const auto& id : ids) {
        EXPECT_TRUE(is_v4(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), ids.size());
    // Not the same sequence twice.
    EXPECT_NE(new_uuids(2), new_uuids(2));
}

}  // namespace
}  // namespace morvellan_server::system
