#include "types/agent_kind.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "json/codec.h"
#include "support/result_assert.h"
#include "types/access_mode.h"
#include "types/import_source.h"

namespace morvellan_server::types {
namespace {

template <class E>
std::string read_text(std::string_view text) {
    auto r = json::from_text<E>(text);
    return r ? std::string(json::text_of(*r)) : "err " + r.error();
}

template <class E>
std::string read_value(std::string_view text) {
    auto r = json::from_value<E>(*json::parse(text));
    return r ? std::string(json::text_of(*r)) : "err " + r.error();
}

const char* const kAgents = "expected one of `claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`";

// Joins texts without operator+ on temporaries (GCC 12 warns falsely on those in optimised builds).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

TEST(AgentKinds, ReadAndWrite) {
    const std::pair<const char*, std::string> cases[] = {
        {R"("claude")", "claude"},
        {R"("gemini")", "antigravity"},
        {R"({"gemini":null})", "antigravity"},
        {R"({"codex":null})", "codex"},
        {R"("opencode")", "opencode"},
        {R"("api")", "api"},
        {R"("Claude")", cat({"err unknown variant `Claude`, ", kAgents, " at line 1 column 8"})},
        {R"("OpenCode")", cat({"err unknown variant `OpenCode`, ", kAgents, " at line 1 column 10"})},
        {R"({"codex":1})", "err invalid type: integer `1`, expected unit at line 1 column 10"},
        {R"({"codex":{}})", "err invalid type: map, expected unit at line 1 column 10"},
        {R"({"codex":null,"api":null})", "err expected value at line 1 column 19"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(read_text<AgentKind>(in), out) << in;

    // Command arguments and database columns arrive as parsed values.
    EXPECT_EQ(read_value<AgentKind>(R"("gemini")"), "antigravity");
    EXPECT_EQ(read_value<AgentKind>(R"({"gemini":null})"), "antigravity");
    EXPECT_EQ(read_value<AgentKind>(R"({"codex":5})"), "err invalid type: integer `5`, expected unit");
    EXPECT_EQ(read_value<AgentKind>(R"({"codex":null,"api":null})"),
              "err invalid value: map, expected map with a single key");
    EXPECT_EQ(read_value<AgentKind>("7"), "err invalid type: integer `7`, expected string or map");
    EXPECT_EQ(read_value<AgentKind>(R"("Codex")"), cat({"err unknown variant `Codex`, ", kAgents}));
    EXPECT_EQ(json::enum_from_text<AgentKind>("gemini").value(), AgentKind::Antigravity);

    EXPECT_EQ(json::to_text(AgentKind::Antigravity), R"("antigravity")");
    EXPECT_EQ(json::to_text(std::vector<AgentKind>{AgentKind::Claude, AgentKind::Api}), R"(["claude","api"])");
    const std::pair<AgentKind, const char*> debug[] = {{AgentKind::Claude, "Claude"},
                                                       {AgentKind::Codex, "Codex"},
                                                       {AgentKind::Antigravity, "Antigravity"},
                                                       {AgentKind::OpenCode, "OpenCode"},
                                                       {AgentKind::Api, "Api"}};
    for (const auto& [kind, name] : debug) EXPECT_EQ(debug_name(kind), name);
    EXPECT_EQ(static_cast<int>(AgentKind::Api), 4);
}

TEST(AgentKinds, ByTheirExactText) {
    for (auto kind : {AgentKind::Claude, AgentKind::Codex, AgentKind::Antigravity, AgentKind::OpenCode, AgentKind::Api})
        EXPECT_EQ(kind_of_text(text(kind)), kind) << text(kind);
    const std::string_view others[] = {"gemini", "Claude", " codex", "api\n", "", std::string_view("claude\0", 7)};
    for (std::string_view other : others) EXPECT_EQ(kind_of_text(other), std::nullopt) << other;
}

TEST(AgentKinds, MapKeys) {
    using Map = std::map<AgentKind, std::string>;
    auto m = json::from_text<Map>(R"({"antigravity":"a","claude":"c","gemini":"g"})");
    MV_ASSERT_OK(m);
    EXPECT_EQ(m->size(), 2u);
    EXPECT_EQ(m->at(AgentKind::Antigravity), "g");
    EXPECT_EQ(json::to_text(*m), R"({"claude":"c","antigravity":"g"})");
    auto v = json::from_value<Map>(*json::parse(R"({"gemini":"g"})"));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at(AgentKind::Antigravity), "g");
    EXPECT_EQ(json::from_text<Map>(R"({"Claude":"x"})").error(),
              cat({"unknown variant `Claude`, ", kAgents, " at line 1 column 9"}));
}

TEST(AccessModes, ReadAndWrite) {
    const char* const modes = "expected one of `supervised`, `auto-accept-edits`, `auto`, `full-access`";
    const std::pair<const char*, std::string> cases[] = {
        {R"("supervised")", "supervised"},
        {R"("auto-accept-edits")", "auto-accept-edits"},
        {R"({"full-access":null})", "full-access"},
        {R"("auto")", "auto"},
        {R"("autoAcceptEdits")", cat({"err unknown variant `autoAcceptEdits`, ", modes, " at line 1 column 17"})},
        {R"("full_access")", cat({"err unknown variant `full_access`, ", modes, " at line 1 column 13"})},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(read_text<AccessMode>(in), out) << in;
    EXPECT_EQ(debug_name(AccessMode::AutoAcceptEdits), "AutoAcceptEdits");
    EXPECT_EQ(debug_name(AccessMode::FullAccess), "FullAccess");
    EXPECT_EQ(json::to_text(AccessMode::FullAccess), R"("full-access")");
}

TEST(ImportSources, ReadFromValues) {
    auto kinds = json::from_value<std::vector<ImportSource>>(*json::parse(R"(["t3","gemini",{"opencode":null}])"));
    ASSERT_TRUE(kinds);
    EXPECT_EQ(json::to_text(*kinds), R"(["t3","antigravity","opencode"])");
    EXPECT_EQ(
        read_value<ImportSource>(R"("cursor")"),
        "err unknown variant `cursor`, expected one of `claude`, `codex`, `antigravity`, `gemini`, `t3`, `opencode`");
    EXPECT_EQ(label(ImportSource::T3), "T3");
    EXPECT_EQ(label(ImportSource::OpenCode), "OpenCode");
}

}  // namespace
}  // namespace morvellan_server::types
