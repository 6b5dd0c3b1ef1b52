#include "settings/agent_map.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace morvellan_server::settings {
namespace {

using types::AgentKind;

std::string read(std::string_view text, AgentMap& out) {
    json::Reader r(text);
    if (!deserialize_agent_map(r, out) || !r.finish()) return r.error();
    return "ok";
}

TEST(AgentMap, Reads) {
    AgentMap m;
    EXPECT_EQ(read("{}", m), "ok");
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(read(R"({"gemini":"one","antigravity":"two","codex":""})", m), "ok");
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[AgentKind::Antigravity], "two");
    EXPECT_EQ(m[AgentKind::Codex], "");
    EXPECT_EQ(read(R"({"claude":"x","cursor":"y"})", m),
              "unknown variant `cursor`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api` "
              "at line 1 column 22");
    EXPECT_EQ(read(R"({"claude":null})", m), "invalid type: null, expected a string at line 1 column 14");
    EXPECT_EQ(read(R"({"claude":1})", m), "invalid type: integer `1`, expected a string at line 1 column 11");
    EXPECT_EQ(read("[]", m), "invalid type: sequence, expected a map at line 1 column 1");
    EXPECT_EQ(read("null", m), "invalid type: null, expected a map at line 1 column 4");
}

}  // namespace
}  // namespace morvellan_server::settings
