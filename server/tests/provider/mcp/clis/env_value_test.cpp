#include "provider/mcp/clis/env_value.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace morvellan_server::provider::mcp::clis {
namespace {

using morvellan_test::ScopedEnv;

TEST(CliMcpEnvValue, TheFirstLookUpStands) {
    const struct {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> seen;
    } cases[] = {
        {"MV_CLI_ENV_SET", "tok", "tok"},
        {"MV_CLI_ENV_EMPTY", "", ""},
        {"MV_CLI_ENV_UNSET", std::nullopt, std::nullopt},
        {"MV_CLI_ENV_BYTES", "\xff\xfe", std::nullopt},  // not UTF-8, and no login value either
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.name, c.value);
        EXPECT_EQ(env_value(c.name), c.seen) << c.name;
    }
    // Changed or gone since: the remembered outcome.
    for (const auto& c : cases) {
        ScopedEnv env(c.name, "changed");
        EXPECT_EQ(env_value(c.name), c.seen) << c.name;
    }
    EXPECT_EQ(env_value(std::string("MV_CLI_ENV_SET\0X", 16)), std::nullopt) << "a NUL names no variable";
}

TEST(CliMcpEnvValue, CallersAtOnceSeeOneOutcome) {
    ScopedEnv env("MV_CLI_ENV_RACE", "first");
    std::vector<std::optional<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            for (int round = 0; round < 200; ++round)
                seen[i] = env_value(round % 2 ? "MV_CLI_ENV_RACE" : "MV_CLI_ENV_OTHER");
            seen[i] = env_value("MV_CLI_ENV_RACE");
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& value : seen) EXPECT_EQ(value, std::optional<std::string>("first"));
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::clis
