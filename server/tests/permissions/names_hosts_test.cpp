// MCP names, screen names and web hosts against rules of each effect.
#include <gtest/gtest.h>

#include <string>

#include "permissions/names.h"
#include "permissions/targets.h"

namespace morvellan_server::permissions {
namespace {

using enum settings::PermissionKind;
using enum settings::Effect;

struct NameRow {
    const char* pattern;
    settings::Effect effect;
    const char* name;
    bool matches;
};

TEST(PermissionNames, McpNamesUnderEachEffect) {
    const NameRow rows[] = {
        {"files", Allow, "files/read", true},
        // Allow rules do not guess where a "_"-joined name splits: files_read needs files/read.
        {"files", Allow, "files_read", false},
        {"files", Deny, "files_read", true},
        {"files", Allow, "filesystem/read", false},
        {"files", Allow, "filesystem_read", false},
        {"files/read", Allow, "files/read", true},
        {"files/read", Allow, "files_read", true},
        {"files/read", Allow, "files/write", false},
        {"files/read", Allow, "files_read_all", false},
        // "a_b_c" is tool b_c of a or tool c of a_b: allowing a must not allow a_b's tools.
        {"a", Allow, "a/b_c", true},
        {"a", Allow, "a_b_c", false},
        {"a", Deny, "a_b_c", true},
        {"a_b", Allow, "a_b/c", true},
        {"a_b", Allow, "a_b_c", false},
        {"a_b", Deny, "a_b_c", true},
        {"a_b", Deny, "a/b_c", false},
        {"a", Ask, "a_b/c", false},
        // The server's name written sanitized or not.
        {"e.v x", Deny, "e_v_x/echo", true},
        {"e_v_x", Deny, "e.v x/echo", true},
        {"e.v x/echo", Ask, "e_v_x/echo", true},
        {"e.v x/echo", Deny, "e_v_x/other", false},
        {"e.v x", Allow, "e_v_x/echo", false},
        {"e.v x", Deny, "e_v_x_echo", true},
        {"e.v x", Allow, "e.v x/echo", true},
        {"*", Allow, "anything", true},
        {"Files", Deny, "files/read", false},
    };
    for (const NameRow& row : rows) {
        const settings::PermissionRule rule{.id = "r", .kind = Mcp, .pattern = row.pattern, .effect = row.effect};
        EXPECT_EQ(rule_matches(rule, NameTarget{row.name}, "/p"), row.matches)
            << row.pattern << " " << settings::text(row.effect) << " " << row.name;
    }
    const settings::PermissionRule screen{.id = "r", .kind = Screen, .pattern = "screenshot", .effect = Deny};
    EXPECT_TRUE(rule_matches(screen, NameTarget{"screenshot"}, "/p"));
    EXPECT_FALSE(rule_matches(screen, NameTarget{"Screenshot"}, "/p"));
    EXPECT_EQ(sanitize_name("e.v x/é-_1"), "e_v_x___-_1");
}

struct HostRow {
    const char* pattern;
    settings::Effect effect;
    const char* url;
    bool matches;
};

TEST(PermissionHosts, HostPatterns) {
    const HostRow rows[] = {
        {"example.com", Allow, "https://example.com/x", true},
        {"example.com", Allow, "https://api.Example.com/x", true},
        {"*.example.com", Allow, "https://example.com", true},
        {"*.*.Example.COM", Allow, "https://a.b.example.com", true},
        {"example.com", Allow, "https://badexample.com", false},
        {"example.com.", Deny, "https://example.com./", true},
        {"https://example.com", Deny, "https://example.com", false},
        {"example.com:443", Deny, "https://example.com", false},
        {"example.com/x", Deny, "https://example.com/x", false},
        {"good.com", Deny, "https://evil.com\\@good.com/", false},
        {"evil.com", Deny, "https://evil.com\\@good.com/", true},
        {"evil.com", Deny, "https:evil.com", true},
        {"evil.com", Deny, "https://ev%69l.com", true},
        {"evil.com", Deny, "https://ev\til.com", true},
        {"evil.com", Deny, "https://evil.com.", true},
        {"127.0.0.1", Deny, "http://0x7f.1/", true},
        // Unreadable hosts are the worst case.
        {"evil.com", Deny,
         "https://evil\xe3\x80\x82"
         "com/",
         true},
        {"evil.com", Ask, "https://evil.com%2F.good.com/", true},
        {"good.com", Allow, "https://evil.com%2F.good.com/", false},
        {"*", Allow, "https://evil.com%2F.good.com/", true},
    };
    for (const HostRow& row : rows) {
        const settings::PermissionRule rule{.id = "r", .kind = Web, .pattern = row.pattern, .effect = row.effect};
        const CallTargets targets = call_targets({.resources = {row.url}, .kind = Web}, "/p");
        ASSERT_EQ(targets.targets.size(), 1u);
        EXPECT_EQ(rule_matches(rule, targets.targets[0], "/p"), row.matches)
            << row.pattern << " " << settings::text(row.effect) << " " << row.url;
    }
    const settings::PermissionRule star{.id = "r", .kind = Web, .pattern = "*", .effect = Allow};
    const settings::PermissionRule host{.id = "r", .kind = Web, .pattern = "example.com", .effect = Deny};
    const CallTargets none = call_targets({.resources = {}, .kind = Web}, "/p");
    EXPECT_TRUE(rule_matches(star, none.targets.at(0), "/p"));
    EXPECT_FALSE(rule_matches(host, none.targets.at(0), "/p"));
    EXPECT_FALSE(call_targets({.resources = {"https://a%2Fb/"}, .kind = Web}, "/p").understood);
}

}  // namespace
}  // namespace morvellan_server::permissions
