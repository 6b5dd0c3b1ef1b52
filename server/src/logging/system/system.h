// The host description: on what machine, with which agent CLIs, this launch runs. Computed once
// per process and written as "system.json" into the launch folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace morvellan_server::logging::system {

inline constexpr std::string_view kLogTarget = "morvellan_server::logging::system";

// The files the Linux values are read from; tests point them at fixtures.
struct HostFiles {
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path kernel_release = "/proc/sys/kernel/osrelease";
    std::filesystem::path meminfo = "/proc/meminfo";
};

// The description as a JSON object (members in name order): app, version, build, os, arch,
// distro, kernel, webview, cpus, memoryMb, locale, shell, wayland, env, agents. Files that cannot
// be read as UTF-8 text and variables that are unset or not UTF-8 give null or no member. The
// agent CLIs are found and run with "--version", so this may take up to four CLI runs.
json::Value collect_host_info(const HostFiles& files = {});

// The process's description, computed by the first call; callers meanwhile wait for it.
const json::Value& host_info();

// Stores the web view's version when none is stored yet; later calls are ignored.
void set_webview_version(std::string version);
std::optional<std::string> webview_version();

// "Morvellan 26.11.10 (release) on <distro> <arch>, kernel <kernel>, <session> session, webview
// <webview>; agents: Claude 2.1.3, Codex ?" with "?" for each value that is not a text, and
// "none" when no agent is described.
std::string host_summary(const json::Value& info);

// The parts of the Linux values, given the files' text.
std::optional<std::string> distro_from(std::string_view os_release);
std::optional<std::uint64_t> memory_mb_from(std::string_view meminfo);

// Logs the summary (info), then writes the description, indented, to `launch_folder`/system.json,
// creating the folder when it is missing. A failure is logged as a warning and otherwise ignored.
void write_system_json(const std::filesystem::path& launch_folder);
// The same with a given description.
void write_system_json(const std::filesystem::path& launch_folder, const json::Value& info);

// write_system_json on a thread of its own, started and forgotten.
void spawn_system_json_writer(std::filesystem::path launch_folder);

}  // namespace morvellan_server::logging::system
