// The pinned OpenCode CLI run once in a folder against an OpenAI-compatible stand-in, for tests that
// need the database a real session leaves: its configuration goes to the test's XDG_CONFIG_HOME,
// its data to the test's XDG_DATA_HOME.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "system/helpers.h"
#include "system/process/process.h"

namespace morvellan_test {

// opencode.json naming the service at `base_url` as the provider of the session's model, and the
// one at `titles_url` for the titles it asks for on the side (so that an answer queued for the
// session is not taken by a title's request).
inline void write_opencode_config(const std::string& base_url, const std::string& titles_url) {
    namespace json = morvellan_server::json;
    auto provider = [](const std::string& url, const std::string& model) {
        return json::Value{{"npm", "@ai-sdk/openai-compatible"},
                           {"options", {{"baseURL", url}, {"apiKey", "k"}}},
                           {"models", {{model, json::Value::object()}}}};
    };
    write_file(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "opencode" / "opencode.json",
               json::write_text(json::Value{{"autoupdate", false},
                                            {"model", "standin/test-model"},
                                            {"small_model", "titles/title-model"},
                                            {"provider",
                                             {{"standin", provider(base_url, "test-model")},
                                              {"titles", provider(titles_url, "title-model")}}}}));
}

// `opencode <args>` in `folder` with its own TMPDIR; fails the test unless it exits 0 in time.
inline void run_opencode(const std::filesystem::path& cli, const std::filesystem::path& folder,
                         std::vector<std::string> args, const std::filesystem::path& tmp) {
    namespace sp = morvellan_server::system::process;
    std::filesystem::create_directories(tmp);
    sp::Command command;
    command.program = cli.string();
    command.args = std::move(args);
    command.cwd = folder;
    command.set_env("TMPDIR", tmp.string());
    // OpenCode takes its folder from PWD, which would still name ours.
    command.set_env("PWD", folder.string());
    command.stdin_stream = sp::NullStream{};
    command.stdout_stream = sp::NullStream{};
    command.stderr_stream = sp::NullStream{};
    auto child = sp::spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait_for(std::chrono::minutes(3));
    const bool exited = status && *status;
    if (!exited) child->kill_tree(SIGKILL);
    ASSERT_TRUE(exited && (*status)->success()) << "opencode did not finish";
}

}  // namespace morvellan_test
