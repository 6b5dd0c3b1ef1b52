#include "checks/ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fifo_guard.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/host/path.h"

namespace morvellan_server::checks::ops {
namespace {

namespace fs = std::filesystem;
using morvellan_test::test_dir;
using morvellan_test::write_file;

// A PATH that holds only the test's own folder. The command PATH is cached for about 3 seconds,
// so the fixture waits until a marker program shows through it, and after the test until it has
// gone again, before the next test looks programs up.
class ProjectChecksDetect : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = test_dir() / "bin";
        fs::create_directories(bin_);
        add_program("mv-path-marker");
        path_.emplace("PATH", bin_.string());
        ASSERT_TRUE(wait_for_marker(true));
    }
    void TearDown() override {
        path_.reset();
        EXPECT_TRUE(wait_for_marker(false));
    }
    void add_program(const std::string& name) {
        write_file(bin_ / name, "#!/bin/sh\nexit 0\n");
        fs::permissions(bin_ / name, fs::perms::owner_all);
    }
    void set_programs(const std::vector<std::string>& names) {
        for (const std::string name : {"pnpm", "yarn", "bun", "python"}) fs::remove(bin_ / name);
        for (const auto& name : names) add_program(name);
    }
    bool wait_for_marker(bool present) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            if (system::host::find_on_path("mv-path-marker").has_value() == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    fs::path project(const std::string& name) {
        fs::path root = test_dir() / "projects" / name;
        fs::create_directories(root);
        return root;
    }

    fs::path bin_;
    std::optional<morvellan_test::ScopedEnv> path_;
};

struct Row {
    std::string name;
    std::map<std::string, std::string> files;
    std::vector<std::string> folders;
    std::vector<std::string> programs;
    std::optional<std::string> command;
};

TEST_F(ProjectChecksDetect, TheFirstRuleThatAppliesGivesTheCommand) {
    const std::string blank_check = R"({"scripts":{"check":" \t\u3000 ","test":"jest"}})";
    const std::string tsc_check = R"({"scripts":{"test":"jest","check":"tsc"}})";
    const std::string test_only = R"({"scripts":{"test":"node --test"}})";
    const std::vector<Row> rows{
        {"blank check", {{"package.json", blank_check}}, {}, {}, "npm test"},
        {"tsc check", {{"package.json", tsc_check}}, {}, {}, "npm run check"},
        {"scripts array", {{"package.json", R"({"scripts":["test"]})"}, {"Cargo.toml", ""}}, {}, {}, "cargo test"},
        {"check a number", {{"package.json", R"({"scripts":{"check":1}})"}, {"Cargo.toml", ""}}, {}, {}, "cargo test"},
        {"trailing text", {{"package.json", test_only + " x"}, {"go.mod", ""}}, {}, {}, "go test ./..."},
        {"pnpm missing, yarn found",
         {{"package.json", test_only}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}},
         {},
         {"yarn"},
         "yarn run test"},
        {"pnpm found", {{"package.json", tsc_check}, {"pnpm-lock.yaml", ""}}, {}, {"pnpm"}, "pnpm run check"},
        {"yarn lock without yarn", {{"package.json", test_only}, {"yarn.lock", ""}}, {}, {}, "npm test"},
        {"bun.lock", {{"package.json", test_only}, {"yarn.lock", ""}, {"bun.lock", ""}}, {}, {"bun"}, "bun run test"},
        {"bun.lockb", {{"package.json", tsc_check}, {"bun.lockb", ""}}, {}, {"bun"}, "bun run check"},
        {"go before make", {{"go.mod", ""}, {"Makefile", "check: lint\n"}}, {}, {}, "go test ./..."},
        {"cargo before python", {{"pyproject.toml", ""}, {"Cargo.toml", ""}}, {}, {}, "cargo test"},
        {"tests folder, no python", {}, {"tests"}, {}, "python3 -m pytest -q"},
        {"setup.py with python", {{"setup.py", ""}}, {}, {"python"}, "python -m pytest -q"},
        {"tests as a file", {{"tests", ""}}, {}, {}, std::nullopt},
        {"make check", {{"Makefile", "all: x\n  check  :\nrun:\n"}}, {}, {}, "make check"},
        {"make check::", {{"Makefile", "check::\r\n"}}, {}, {}, "make check"},
        {"check := 1", {{"Makefile", "check := 1\n"}}, {}, {}, std::nullopt},
        {"all check", {{"Makefile", "all check: lint\n"}}, {}, {}, std::nullopt},
        {"test before check", {{"Makefile", "test:\n\tx\ncheck: lint\n"}}, {}, {}, "make check"},
        {"make test", {{"Makefile", "test:\r\n\tx\n"}, {"mix.exs", ""}}, {}, {}, "make test"},
        {"GNUmakefile", {{"GNUmakefile", "check:\n"}}, {}, {}, std::nullopt},
        {"mix", {{"mix.exs", ""}}, {}, {}, "mix test"},
        {"Cargo.toml a folder", {}, {"Cargo.toml"}, {}, std::nullopt},
        {"nothing", {}, {}, {}, std::nullopt},
    };
    for (const auto& row : rows) {
        const fs::path root = project(row.name);
        for (const auto& [name, text] : row.files) write_file(root / name, text);
        for (const auto& folder : row.folders) fs::create_directories(root / folder);
        set_programs(row.programs);
        EXPECT_EQ(detect_check_command(root), row.command) << row.name;
    }
}

TEST_F(ProjectChecksDetect, APackageJsonThatIsNoSmallRegularFileIsPassedOver) {
    const std::string scripts = R"({"scripts":{"test":"jest"}})";
    {
        const fs::path root = project("fifo");
        ASSERT_EQ(::mkfifo((root / "package.json").c_str(), 0600), 0);
        fs::create_directories(root / "Makefile");
        write_file(root / "mix.exs", "");
        std::optional<std::string> found;
        EXPECT_TRUE(morvellan_test::returns_despite_fifo(root / "package.json", [&] {
            found = detect_check_command(root);
        })) << "a FIFO blocked the detection";
        EXPECT_EQ(found, "mix test");
    }
    {
        const fs::path root = project("zero");
        fs::create_symlink("/dev/zero", root / "package.json");
        write_file(root / "Cargo.toml", "");
        EXPECT_EQ(detect_check_command(root), "cargo test");
    }
    {
        const fs::path root = project("large");
        std::string big = R"({"scripts":{"test":"jest"},"pad":")";
        big.append(20u << 20, 'x');
        big += "\"}";
        write_file(root / "package.json", big);
        write_file(root / "Makefile", "test:\n");
        EXPECT_EQ(detect_check_command(root), "make test");
    }
    {
        // A link to a small regular file is followed.
        const fs::path root = project("link");
        write_file(test_dir() / "elsewhere.json", scripts);
        fs::create_symlink(test_dir() / "elsewhere.json", root / "package.json");
        EXPECT_EQ(detect_check_command(root), "npm test");
    }
}

TEST(ProjectChecksMakefile, OnlyTheFirstColonCounts) {
    struct Line {
        std::string_view text;
        bool matches;
    };
    const Line lines[] = {{"check: lint", true}, {"  check  :", true}, {"check::", true},          {"check:", true},
                          {"check := 1", false}, {"check:=1", false},  {"all check: lint", false}, {"check", false},
                          {"checks: x", false},  {"check: a:=b", true}};
    for (const auto& line : lines) EXPECT_EQ(makefile_line_names(line.text, "check"), line.matches) << line.text;
}

}  // namespace
}  // namespace morvellan_server::checks::ops
