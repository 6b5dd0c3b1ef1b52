// The hook mode's run: the relay's address from the environment, one request over TCP on
// loopback, and the reply in the CLI's form.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "json/value.h"
#include "permissions/hook/hook.h"
#include "provider/mcp/relay/relay_info.h"
#include "provider/turn/permission_hook.h"
#include "system/fs/read_file.h"
#include "system/line_reader.h"
#include "system/loopback/loopback.h"
#include "system/process/fd.h"
#include "system/write_all.h"
#include "utf8/utf8.h"

namespace morvellan_server::permissions::hook {
namespace {

constexpr std::uint64_t kMaxPort = 65535;
// The relay's replies are a reason text at most.
constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
// A relay that refuses may be just starting: it gets one more try after this pause.
constexpr std::chrono::milliseconds kRefusedPause{150};

struct Refused {};
struct Relay {
    std::uint16_t port = 0;
    json::Value token;
};
using RelayTarget = std::variant<Refused, Relay>;

std::optional<std::uint64_t> port_of(const json::Value& object) {
    auto it = object.find("port");
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

json::Value member_or_null(const json::Value& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? json::Value(nullptr) : *it;
}

// The variable as an object; none when it does not parse to one.
std::optional<json::Value> env_object(const char* variable) {
    if (variable == nullptr) return std::nullopt;
    const std::string_view text(variable);
    if (!utf8::is_valid(text)) return std::nullopt;
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

RelayTarget find_relay(const std::optional<json::Value>& object) {
    // A variable that is there but unreadable is no reason to let calls through unchecked.
    if (!object) return Refused{};
    if (auto port = port_of(*object)) {
        if (*port > kMaxPort) return Refused{};
        return Relay{static_cast<std::uint16_t>(*port), member_or_null(*object, "token")};
    }
    auto relay = object->find("relay");
    if (relay == object->end() || !relay->is_string()) return Refused{};
    // Only a regular file, read without waiting: a hook that hangs or dies lets the call run.
    const std::optional<std::string> text = system::fs::read_regular_file(
        relay->get_ref<const std::string&>(), provider::mcp::relay::kRelayFileMaxBytes, system::fs::Links::Follow);
    if (!text) return Refused{};
    auto file = json::parse(*text);
    if (!file) return Refused{};
    const std::uint64_t port = port_of(*file).value_or(0);
    if (port > kMaxPort) return Refused{};
    return Relay{static_cast<std::uint16_t>(port), member_or_null(*file, "token")};
}

std::optional<std::string> ask_relay(const Relay& relay, const std::string& request) {
    const std::string no_answer(kNoAnswer);
    using Got = system::LineReader::Got;
    std::string line;
    for (int tried = 1;; ++tried) {
        const Result<system::process::Fd> connection = system::loopback::connect_port(relay.port, kRefusedPause);
        if (!connection) return no_answer;
        if (!system::process::write_all(*connection, request)) return no_answer;
        // A reply longer than any reason is refused: the hook would otherwise grow until it is
        // killed, and a killed hook allows.
        system::LineReader reader(connection->get());
        line.clear();
        const Got got = reader.next(line, kMaxReplyBytes);
        if (got == Got::End && line.empty() && tried < kClosedTries) continue;
        if (got != Got::Line || line.empty()) return no_answer;
        break;
    }
    auto reply = json::parse(line);
    if (!reply || !reply->is_object()) return no_answer;
    auto deny = reply->find("deny");
    if (deny == reply->end()) return no_answer;
    if (deny->is_null()) return std::nullopt;
    if (deny->is_string()) return deny->get<std::string>();
    return no_answer;
}

}  // namespace

HookForm form_of(std::optional<std::string_view> argument) {
    const std::optional<types::AgentKind> kind = argument ? types::kind_of_text(*argument) : std::nullopt;
    if (!kind) return HookForm::Antigravity;
    switch (provider::turn::permission_hook_of(*kind)) {
        case provider::turn::PermissionHook::ClaudeTools: return HookForm::Claude;
        case provider::turn::PermissionHook::CodexTools: return HookForm::Codex;
        case provider::turn::PermissionHook::Decision:
        case provider::turn::PermissionHook::None: break;
    }
    return HookForm::Antigravity;
}

std::string write_reply(HookForm form, const std::optional<std::string>& reason) {
    if (form == HookForm::Antigravity) {
        if (!reason) return json::write_text(json::Value{{"decision", "allow"}});
        return json::write_text(json::Value{{"decision", "deny"}, {"reason", *reason}});
    }
    if (!reason) return {};
    return json::write_text(json::Value{
        {"hookSpecificOutput",
         {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", *reason}}}});
}

std::string write_reply(types::AgentKind kind, const std::optional<std::string>& reason) {
    const bool decision_form = provider::turn::permission_hook_of(kind) == provider::turn::PermissionHook::Decision;
    return write_reply(decision_form ? HookForm::Antigravity : HookForm::Claude, reason);
}

std::string redacted_env(std::string_view value) {
    auto object = json::parse(value);
    if (!object || !object->is_object()) return "[redacted]";
    if (object->contains("token")) (*object)["token"] = "[redacted]";
    return json::write_text(*object);
}

std::optional<std::string> decide_call(HookForm form, std::string_view input, const char* variable) {
    if (variable == nullptr) return std::nullopt;
    const std::optional<json::Value> object = env_object(variable);
    std::optional<json::Value> payload;
    if (utf8::is_valid(input))
        if (auto parsed = json::parse(input); parsed && parsed->is_object()) payload = std::move(*parsed);
    if (!payload) return std::string(kUnreadable);
    const json::Value root = object ? member_or_null(*object, "root") : json::Value(nullptr);
    const std::string root_text = root.is_string() ? root.get<std::string>() : std::string();
    auto call = describe_call(form, *payload, root_text);
    if (!call) return std::nullopt;
    const RelayTarget target = find_relay(object);
    if (std::holds_alternative<Refused>(target)) return std::string(kNoAnswer);
    const auto& relay = std::get<Relay>(target);
    json::Value hook = {
        {"detail", call->detail},
        {"kind", std::string(types::text(call->call.kind))},
        {"resources", call->call.resources},
        {"root", root},
        {"thread", member_or_null(*object, "thread")},
        {"title", call->title},
    };
    std::string request = json::write_text(json::Value{{"hook", std::move(hook)}, {"token", relay.token}});
    request += '\n';
    return ask_relay(relay, request);
}

int run_permission_hook(int argc, char** argv) {
    const HookForm form =
        form_of(argc > 2 && argv[2] != nullptr ? std::optional<std::string_view>(argv[2]) : std::nullopt);
    std::string input;
    {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, n);
    }
    std::optional<std::string> reason;
    try {
        reason = decide_call(form, input, std::getenv(std::string(kHookVar).c_str()));
    } catch (...) {
        // A hook that ends on an exception lets the CLI run the call unchecked.
        reason = std::string(kNoAnswer);
    }
    (void)system::write_all(STDOUT_FILENO, write_reply(form, reason));
    return 0;
}

}  // namespace morvellan_server::permissions::hook
