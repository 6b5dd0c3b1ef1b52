// A chat as a headless shell's agent-event stream built it, for the real-CLI tests: the project and
// chat they start from, its messages with their text deltas and tools, a wait for the n-th end of a
// turn, and the agent processes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "shell/headless/client.h"
#include "support/read_file.h"
#include "system/helpers.h"

namespace morvellan_test {

// A /proc file of NUL-terminated texts (cmdline, environ), one text each.
inline std::vector<std::string> proc_texts(pid_t pid, const char* name) {
    const std::string text = read_file("/proc/" + std::to_string(pid) + "/" + name);
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\0', at), text.size());
        texts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return texts;
}

// Saves permission settings whose one rule, everywhere, is `rule` (chats and projects without
// rules or defaults).
inline void save_only_rule(HeadlessClient& shell, const Json& rule) {
    const Json scope = {{"defaults", Json::object()}, {"rules", Json::array()}};
    Json everywhere = scope;
    everywhere["rules"].push_back(rule);
    shell.ok("save_settings",
             {{"settings",
               {{"permissions",
                 {{"everywhere", everywhere}, {"chats", scope}, {"projects", Json::object()}, {"seeded", true}}}}}});
}

// A new chat in the project, its request `request` (agent, access mode, model) with plan mode off:
// the chat's id, empty when the shell refused it.
inline std::string create_chat(HeadlessClient& shell, const Json& project_id, Json request) {
    request["projectId"] = project_id;
    request["planMode"] = false;
    const Json chat = shell.ok("create_thread", {{"request", std::move(request)}});
    EXPECT_TRUE(chat.contains("id")) << chat.dump();
    return chat.value("id", "");
}

// The folder added as a project and a first chat in it, as create_chat makes it; the ids are
// empty when the shell refused.
struct ProjectChat {
    Json project_id;
    std::string id;
};

inline ProjectChat add_project_chat(HeadlessClient& shell, const std::filesystem::path& folder, Json request) {
    const Json project = shell.ok("add_project", {{"path", folder.string()}});
    EXPECT_TRUE(project.contains("id")) << project.dump();
    if (!project.contains("id")) return {};
    return {project["id"], create_chat(shell, project["id"], std::move(request))};
}

// The shell's one chat, as get_thread gives it (an import made before the shell started); null,
// with a failure, when the shell lists another number of chats.
inline Json only_chat(HeadlessClient& shell) {
    const Json listed = shell.ok("list_threads");
    EXPECT_EQ(listed.size(), 1u) << listed.dump();
    if (listed.size() != 1) return Json();
    return shell.ok("get_thread", {{"id", listed[0]["id"]}});
}

// One message of the stream: started, its text deltas and tools appended, its status from the
// turn's end.
struct Emitted {
    std::string id;
    std::string role;
    std::string text;
    std::vector<std::string> tools;  // "name id"
    std::string status;
};

inline Emitted emitted_of(const Json& message) {
    return {
        message.value("id", ""), message.value("role", ""), message.value("text", ""), {}, message.value("status", "")};
}

inline std::vector<Emitted> emitted(HeadlessClient& shell, const std::string& chat) {
    std::vector<Emitted> messages;
    std::map<std::string, std::size_t> at;
    for (const Json& payload : shell.events()) {
        if (payload.value("threadId", "") != chat) continue;
        const Json& event = payload["event"];
        const std::string type = event.value("type", "");
        if (type == "messageStarted") {
            at[event["message"].value("id", "")] = messages.size();
            messages.push_back(emitted_of(event["message"]));
            continue;
        }
        const auto found = at.find(event.value("messageId", ""));
        if (found == at.end()) continue;
        Emitted& m = messages[found->second];
        if (type == "textDelta") m.text += event.value("text", "");
        if (type == "toolStarted")
            m.tools.push_back(event["tool"].value("name", "") + " " + event["tool"].value("id", ""));
        if (type == "turnCompleted") m.status = event.value("status", "");
    }
    return messages;
}

inline std::string dump(const std::vector<Emitted>& messages) {
    std::string text;
    for (const Emitted& m : messages) text += "\n  " + m.role + " " + m.status + " " + m.text;
    return text;
}

// Waits for the chat's `count`-th event of `type` ("turnCompleted", …), counted over the whole
// output each time it grows.
inline bool wait_event(HeadlessClient& shell, const std::string& chat, const std::string& type, std::size_t count) {
    return shell.wait_for([&](const std::vector<Json>& lines) {
        std::size_t seen = 0;
        for (const Json& line : lines) {
            if (!line.is_object() || line.value("event", "") != "agent-event") continue;
            const Json& payload = line["payload"];
            seen += payload.value("threadId", "") == chat && payload["event"].value("type", "") == type;
        }
        return seen >= count;
    });
}

// The agent processes the shell started whose command line holds `mark`: each the child of a
// supervisor that is the shell's own child.
inline std::vector<pid_t> agents_of(HeadlessClient& shell, const std::string& mark) {
    std::vector<pid_t> found;
    for (pid_t pid : marked_processes(test_marker())) {
        auto info = proc_info(pid);
        auto supervisor = info ? proc_info(info->ppid) : std::nullopt;
        if (supervisor && supervisor->ppid == shell.pid() && command_line(pid).find(mark) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

// The stored chat's messages match the stream's, member by member.
inline void expect_stored_as_emitted(const Json& stored, const std::vector<Emitted>& stream) {
    ASSERT_EQ(stored["messages"].size(), stream.size()) << stored.dump();
    for (std::size_t i = 0; i < stream.size(); ++i) {
        SCOPED_TRACE(i);
        const Json& m = stored["messages"][i];
        EXPECT_EQ(m["id"], stream[i].id);
        EXPECT_EQ(m["role"], stream[i].role);
        EXPECT_EQ(m["text"], stream[i].text);
        std::vector<std::string> tools;
        for (const Json& tool : m["tools"]) tools.push_back(tool.value("name", "") + " " + tool.value("id", ""));
        EXPECT_EQ(tools, stream[i].tools);
        EXPECT_EQ(m["status"], stream[i].status);
    }
}

}  // namespace morvellan_test
