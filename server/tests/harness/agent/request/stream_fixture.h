// What the streamed-request tests share: a turn against the chat-completions stand-in, its events
// caught, the waits between attempts recorded instead of slept.
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "harness/agent/captured_events.h"
#include "harness/agent/request/limits.h"
#include "harness/agent/request/stream.h"
#include "harness/agent/turn/agent_turn.h"
#include "json/value.h"
#include "support/chat_completions_standin.h"

namespace morvellan_test {

using Standin = ChatCompletionsStandin;
using Answer = ChatCompletionsStandin::Answer;

// Whether the kernel is still taking down a thread that has ended: a joined thread can stay listed
// for a moment after join returns, and it is not left behind.
inline bool thread_is_exiting(const std::string& task) {
    constexpr unsigned long kExiting = 0x4;  // PF_EXITING
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t end_of_name = line.rfind(')');
    if (end_of_name == std::string::npos) return false;
    std::istringstream fields(line.substr(end_of_name + 1));
    std::string field;
    // state, ppid, pgrp, session, tty, tpgid, then the flags.
    for (int i = 0; i < 7; ++i) fields >> field;
    return (std::stoul(field) & kExiting) != 0;
}

// How many live threads of this process carry the name.
inline std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name && !thread_is_exiting(task)) ++count;
    }
    ::closedir(tasks);
    return count;
}

class StreamFixture {
public:
    explicit StreamFixture(std::chrono::milliseconds idle = std::chrono::seconds(180))
        : limits_([&] {
              auto values = morvellan_server::harness::agent::request::limits();
              values.idle = idle;
              values.stream_backstop = idle + std::chrono::seconds(10);
              values.pause = [this](std::chrono::milliseconds wait) {
                  std::lock_guard lock(mutex_);
                  waits_.push_back(wait);
              };
              return values;
          }()) {
        turn.request.baseUrl = standin.base_url();
        turn.request.model = "m";
        turn.request.provider = "Acme";
        turn.request.imagesOk = true;
        turn.session_id = "s-1";
        turn.system_prompt = "sys";
        turn.conversation.push_back(morvellan_server::json::parse(R"({"role":"user","content":"hi"})").value());
    }

    morvellan_server::harness::agent::request::ReplyOrError run(const morvellan_server::json::Value* tools = nullptr) {
        return morvellan_server::harness::agent::request::stream_reply(turn, tools, std::nullopt);
    }

    void push(Answer answer) { standin.push(Standin::Route::Chat, std::move(answer)); }
    void push_stream(std::vector<std::string> events) { push(Answer::stream(std::move(events))); }

    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

    Standin standin;
    CapturedEvents events;
    morvellan_server::harness::agent::turn::AgentTurn turn;

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits_;
    morvellan_server::harness::agent::request::ScopedLimits limits_;
};

}  // namespace morvellan_test
