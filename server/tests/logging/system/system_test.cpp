#include "logging/system/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/read_file.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_server::logging::system {
namespace {

namespace fs = std::filesystem;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A PATH holding only an empty private folder: no agent CLI is found.
fs::path empty_bin() {
    const fs::path bin = test_dir() / "empty-bin";
    fs::create_directories(bin);
    return bin;
}

HostFiles fixture_files() {
    const fs::path dir = test_dir() / "host";
    write(dir / "os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    write(dir / "osrelease", "  6.1.0-18-amd64\n");
    write(dir / "meminfo", "MemFree:         1000 kB\nMemTotal:       16384000 kB\n");
    return {dir / "os-release", dir / "osrelease", dir / "meminfo"};
}

TEST(HostInfo, DistroIsThePrettyNameWithoutItsQuotes) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"ID=arch\nPRETTY_NAME=Arch Linux\n", "Arch Linux"},
        {"PRETTY_NAME=\"\"\"x\"\"\r\n", "x"},
        {"PRETTY_NAME=\"a\"\nPRETTY_NAME=\"b\"\n", "a"},
        {"PRETTY_NAME='Quoted'\n", "'Quoted'"},
        {"PRETTY_NAME=", ""},
        {"PRETTY_NAMES=\"x\"\n NAME=y\n", std::nullopt},
        {" PRETTY_NAME=\"x\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(distro_from(text), expected) << text;
}

TEST(HostInfo, MemoryIsMemTotalInWholeMebibytes) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"MemTotal:       16384000 kB\n", 16000},
        {"MemTotal: +2048 kB", 2},
        {"MemTotal:\t1023 kB", 0},
        {"MemFree: 4096 kB\nMemTotal: 8192 kB\nMemTotal: 1 kB\n", 8},
        {"MemTotal: 12ab kB\n", std::nullopt},
        {"MemTotal: -2048 kB\n", std::nullopt},
        {"MemTotal: 99999999999999999999999 kB\n", std::nullopt},
        {"MemTotal:\n", std::nullopt},
        {"MemTotal 2048 kB\n", std::nullopt},
        {"memtotal: 2048 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(memory_mb_from(text), expected) << text;
}

TEST(HostInfo, ReadsTheLinuxValuesFromTheirFiles) {
    ScopedEnv path("PATH", empty_bin().string());
    const json::Value info = collect_host_info(fixture_files());
    EXPECT_EQ(info["app"], "Morvellan");
    EXPECT_EQ(info["version"], "26.11.10");
    EXPECT_EQ(info["build"], "release");
    EXPECT_EQ(info["os"], "linux");
    EXPECT_EQ(info["arch"], "x86_64");
    EXPECT_EQ(info["distro"], "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(info["kernel"], "6.1.0-18-amd64");
    EXPECT_EQ(info["memoryMb"], 16000);
    EXPECT_TRUE(info["cpus"].is_number_unsigned());
    EXPECT_EQ(info["agents"], json::Value::object());
    std::string names;
    for (const auto& [name, value] : info.items()) names += name + " ";
    EXPECT_EQ(names, "agents app arch build cpus distro env kernel locale memoryMb os shell version wayland webview ");
}

TEST(HostInfo, FilesThatAreMissingOrNotTextGiveNull) {
    ScopedEnv path("PATH", empty_bin().string());
    const fs::path dir = test_dir() / "bad";
    write(dir / "os-release", "PRETTY_NAME=\"Deb\xff\xfe\"\n");
    write(dir / "meminfo", "MemTotal: 2048 kB\n\xc3");
    const json::Value info = collect_host_info({dir / "os-release", dir / "missing", dir / "meminfo"});
    EXPECT_TRUE(info["distro"].is_null());
    EXPECT_TRUE(info["kernel"].is_null());
    EXPECT_TRUE(info["memoryMb"].is_null());
}

TEST(HostInfo, EnvironmentValues) {
    ScopedEnv path("PATH", empty_bin().string());
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    ScopedEnv scale("GDK_SCALE", "\xff");
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
    ScopedEnv lang("LANG", "de_DE.UTF-8");
    ScopedEnv shell("SHELL", "/bin/b\xe9sh");
    json::Value info = collect_host_info(fixture_files());
    EXPECT_EQ(info["wayland"], true);
    EXPECT_EQ(info["env"], json::Value({{"XDG_SESSION_TYPE", "wayland"}}));
    EXPECT_EQ(info["locale"], "de_DE.UTF-8");
    EXPECT_TRUE(info["shell"].is_null());
    ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    EXPECT_EQ(collect_host_info(fixture_files())["wayland"], false);
}

TEST(HostInfo, NoAgentCliGivesNone) {
    ScopedEnv path("PATH", empty_bin().string());
    const json::Value info = collect_host_info(fixture_files());
    EXPECT_EQ(info["agents"], json::Value::object());
    EXPECT_TRUE(host_summary(info).ends_with("; agents: none")) << host_summary(info);
}

TEST(HostInfo, AStandInCodexOnThePathIsTheOneAgent) {
    const fs::path home = fs::path(std::getenv("HOME"));
    // PATH is read through a cache shared by the tests of one process; the home's own bin folder,
    // searched after it, is found whatever that cache holds.
    const fs::path bin = home / ".local/bin";
    write(bin / "codex", "#!/bin/sh\n[ \"$1\" = --version ] && echo 'codex-cli 0.177.3'\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    ScopedEnv path("PATH", bin.string());
    const json::Value info = collect_host_info(fixture_files());
    EXPECT_EQ(info["agents"], json::Value::parse(R"({"Codex":{"path":"~/.local/bin/codex","version":"0.177.3"}})"));
    EXPECT_TRUE(host_summary(info).ends_with("; agents: Codex 0.177.3")) << host_summary(info);
}

TEST(HostSummary, WritesEachValueOrAQuestionMark) {
    const json::Value full = json::Value::parse(R"({
        "version": "26.11.10", "build": "release", "distro": "Debian 12", "arch": "x86_64",
        "kernel": "6.1.0", "env": {"XDG_SESSION_TYPE": "x11"}, "webview": "2.44.0",
        "agents": {"Claude": {"version": "2.1.358"}, "Codex": {"version": null}, "OpenCode": {}}})");
    EXPECT_EQ(host_summary(full),
              "Morvellan 26.11.10 (release) on Debian 12 x86_64, kernel 6.1.0, x11 session, webview 2.44.0; agents: "
              "Claude 2.1.358, Codex ?, OpenCode ?");
    const json::Value bare = json::Value::parse(R"({"version": "26.11.10", "build": "release", "arch": "x86_64",
        "distro": null, "kernel": 5, "env": [], "agents": []})");
    EXPECT_EQ(host_summary(bare),
              "Morvellan 26.11.10 (release) on ? x86_64, kernel ?, ? session, webview ?; agents: none");
    EXPECT_EQ(host_summary(json::Value("text")),
              "Morvellan ? (?) on ? ?, kernel ?, ? session, webview ?; agents: none");
}

TEST(HostInfo, TheWebviewVersionIsStoredOnce) {
    const auto before = webview_version();
    set_webview_version("2.44.0");
    set_webview_version("9.9.9");
    EXPECT_EQ(webview_version(), before.value_or("2.44.0"));
}

TEST(SystemJson, IsWrittenIndentedIntoAFolderMadeAgain) {
    const fs::path folder = test_dir() / "logs" / "20260101T000000";
    fs::create_directories(folder);
    fs::remove_all(test_dir() / "logs");
    const json::Value info = json::Value::parse(R"({"b": {"c": null, "d": [1, "x"]}, "a": true})");
    write_system_json(folder, info);
    EXPECT_EQ(morvellan_test::read_file(folder / "system.json"),
              "{\n  \"a\": true,\n  \"b\": {\n    \"c\": null,\n    \"d\": [\n      1,\n      \"x\"\n    ]\n  }\n}");
}

TEST(SystemJson, ReplacesAnEarlierFile) {
    const fs::path folder = test_dir() / "launch";
    write(folder / "system.json", std::string(10000, 'x'));
    write_system_json(folder, json::Value::object());
    EXPECT_EQ(morvellan_test::read_file(folder / "system.json"), "{}");
}

TEST(SystemJson, AFailureIsAWarningOnly) {
    morvellan_test::LogCapture log;
    const fs::path file = test_dir() / "not-a-folder";
    write(file, "x");
    write_system_json(file / "launch", json::Value::parse(R"({"version": "1"})"));
    const std::string lines = log.text();
    EXPECT_NE(lines.find("[info] morvellan_server::logging::system: system: Morvellan 1 ("), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("[warning] morvellan_server::logging::system: could not write system.json: "),
              std::string::npos)
        << lines;
}

TEST(SystemJson, TheWriterThreadWritesTheProcessDescription) {
    ScopedEnv path("PATH", empty_bin().string());
    const fs::path folder = test_dir() / "spawned";
    spawn_system_json_writer(folder);
    // The thread is forgotten by its starter; wait for its file, not for a time.
    const fs::path target = folder / "system.json";
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!fs::exists(target) || morvellan_test::read_file(target).empty()) &&
           std::chrono::steady_clock::now() < guard) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(json::Value::parse(morvellan_test::read_file(target)), host_info());
}

}  // namespace
}  // namespace morvellan_server::logging::system
