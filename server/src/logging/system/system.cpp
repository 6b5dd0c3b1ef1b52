#include "logging/system/system.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "logging/log.h"
#include "logging/thread.h"
#include "permissions/tilde_path.h"
#include "provider/probe/locator.h"
#include "provider/probe/version.h"
#include "provider/turn/dispatch.h"
#include "system/fs/atomic_write.h"
#include "system/fs/read_file.h"
#include "system/host/environment.h"
#include "system/lines.h"
#include "types/agent_kind.h"
#include "utf8/space.h"
#include "utf8/utf8.h"
#include "version.h"

namespace morvellan_server::logging::system {
namespace {

namespace fs = std::filesystem;
using morvellan_server::system::CarriageReturn;
using morvellan_server::system::Lines;
using types::AgentKind;

constexpr std::array<std::string_view, 10> kEnvNames = {"XDG_CURRENT_DESKTOP",
                                                        "XDG_SESSION_TYPE",
                                                        "DESKTOP_SESSION",
                                                        "GDK_BACKEND",
                                                        "GDK_SCALE",
                                                        "WEBKIT_DISABLE_DMABUF_RENDERER",
                                                        "WEBKIT_DISABLE_COMPOSITING_MODE",
                                                        "LIBGL_ALWAYS_SOFTWARE",
                                                        "APPIMAGE",
                                                        "FLATPAK_ID"};

// The second white-space separated word of the line.
std::optional<std::string_view> second_word(std::string_view line) {
    int index = 0;
    std::size_t at = 0;
    while (at < line.size()) {
        if (const std::size_t space = utf8::space_at(line, at); space > 0) {
            at += space;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && utf8::space_at(line, end) == 0) end += utf8::char_length(line, end);
        if (index == 1) return line.substr(at, end - at);
        ++index;
        at = end;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : word) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

std::string arch() {
    struct utsname names {};
    if (::uname(&names) != 0) return "unknown";
    return names.machine;
}

json::Value agents() {
    json::Value out = json::Value::object();
    for (std::size_t i = 0; i < provider::turn::kKindCount; ++i) {
        const auto kind = static_cast<AgentKind>(i);
        if (provider::turn::traits(kind)->built_in) continue;
        auto command = provider::probe::cli_command(kind);
        if (!command) continue;
        json::Value entry = json::Value::object();
        entry["path"] = permissions::tilde_path(command->program);
        entry["version"] = text_or_null(provider::probe::cli_version(kind));
        out[std::string(types::debug_name(kind))] = std::move(entry);
    }
    return out;
}

// "?" unless the member is a text.
std::string text_of(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return "?";
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return "?";
    return it->get<std::string>();
}

struct WebviewSlot {
    std::mutex lock;
    std::optional<std::string> version;
};

WebviewSlot& webview_slot() {
    static WebviewSlot slot;
    return slot;
}

}  // namespace

std::optional<std::string> distro_from(std::string_view os_release) {
    for (std::string_view line : Lines(os_release, CarriageReturn::Dropped)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        std::string_view value = line.substr(std::string_view("PRETTY_NAME=").size());
        while (value.starts_with('"')) value.remove_prefix(1);
        while (value.ends_with('"')) value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> memory_mb_from(std::string_view meminfo) {
    std::optional<std::uint64_t> found;
    for (std::string_view line : Lines(meminfo, CarriageReturn::Dropped)) {
        if (!line.starts_with("MemTotal:")) continue;
        if (auto word = second_word(line)) {
            if (auto kib = parse_u64(*word)) found = *kib / 1024;
        }
        break;
    }
    return found;
}

json::Value collect_host_info(const HostFiles& files) {
    json::Value info = json::Value::object();
    info["app"] = std::string(kAppName);
    info["version"] = std::string(kAppVersion);
    info["build"] = "release";
    info["os"] = "linux";
    info["arch"] = arch();
    const auto os_release = morvellan_server::system::fs::read_utf8_file(files.os_release);
    info["distro"] = text_or_null(os_release ? distro_from(*os_release) : std::nullopt);
    const auto kernel = morvellan_server::system::fs::read_utf8_file(files.kernel_release);
    info["kernel"] = text_or_null(kernel ? std::optional<std::string>(utf8::trim_space(*kernel)) : std::nullopt);
    info["webview"] = text_or_null(webview_version());
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    info["cpus"] = cpus > 0 ? json::Value(static_cast<std::uint64_t>(cpus)) : json::Value(nullptr);
    const auto meminfo = morvellan_server::system::fs::read_utf8_file(files.meminfo);
    const auto memory = meminfo ? memory_mb_from(*meminfo) : std::nullopt;
    info["memoryMb"] = memory ? json::Value(*memory) : json::Value(nullptr);
    info["locale"] = text_or_null(morvellan_server::system::host::getenv_text("LANG"));
    info["shell"] = text_or_null(morvellan_server::system::host::getenv_text("SHELL"));
    info["wayland"] = std::getenv("WAYLAND_DISPLAY") != nullptr;
    json::Value env = json::Value::object();
    for (std::string_view name : kEnvNames) {
        if (auto value = morvellan_server::system::host::getenv_text(std::string(name)))
            env[std::string(name)] = *value;
    }
    info["env"] = std::move(env);
    info["agents"] = agents();
    return info;
}

const json::Value& host_info() {
    // Never destroyed: the detached system.json writer may still read it while the process exits.
    static const json::Value* const info = new json::Value(collect_host_info());
    return *info;
}

void set_webview_version(std::string version) {
    WebviewSlot& slot = webview_slot();
    std::lock_guard guard(slot.lock);
    if (!slot.version) slot.version = std::move(version);
}

std::optional<std::string> webview_version() {
    WebviewSlot& slot = webview_slot();
    std::lock_guard guard(slot.lock);
    return slot.version;
}

std::string host_summary(const json::Value& info) {
    static const json::Value kNoEnv = json::Value::object();
    const json::Value& env = info.is_object() && info.contains("env") ? info["env"] : kNoEnv;
    std::string out = "Morvellan " + text_of(info, "version") + " (" + text_of(info, "build") + ") on " +
                      text_of(info, "distro") + " " + text_of(info, "arch") + ", kernel " + text_of(info, "kernel") +
                      ", " + text_of(env, "XDG_SESSION_TYPE") + " session, webview " + text_of(info, "webview") +
                      "; agents: ";
    const auto agents = info.is_object() ? info.find("agents") : info.end();
    std::string list;
    if (agents != info.end() && agents->is_object()) {
        for (const auto& [name, entry] : agents->items()) {
            if (!list.empty()) list += ", ";
            list += name + " " + text_of(entry, "version");
        }
    }
    out += list.empty() ? "none" : list;
    return out;
}

void write_system_json(const fs::path& launch_folder) { write_system_json(launch_folder, host_info()); }

void write_system_json(const fs::path& launch_folder, const json::Value& info) {
    MV_LOG_INFO(kLogTarget, "system: " + host_summary(info));
    std::error_code ec;
    fs::create_directories(launch_folder, ec);
    if (ec) {
        MV_LOG_WARN(kLogTarget, "could not write system.json: " + ec.message());
        return;
    }
    const Status written =
        morvellan_server::system::fs::write_file_atomic(launch_folder / "system.json", json::pretty_text(info));
    if (!written) MV_LOG_WARN(kLogTarget, "could not write system.json: " + written.error());
}

void spawn_system_json_writer(fs::path launch_folder) {
    spawn_detached("system-json", kLogTarget, [folder = std::move(launch_folder)] { write_system_json(folder); });
}

}  // namespace morvellan_server::logging::system
