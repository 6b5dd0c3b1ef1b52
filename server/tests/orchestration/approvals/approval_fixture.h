// Whole turns of a stand-in agent that asks in its own output: the test layer reads
// {"t":"ask"|"check", "key", "kind"?, "items"?, "questions"?} lines as approval requests and
// permission checks, and answers them with the line "<allow|deny> <key> <answers>", which the
// script saves to a file.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "json/codec.h"
#include "orchestration/approvals/approvals.h"
#include "orchestration/approvals/hooks.h"
#include "orchestration/output/ingest/live_agent_fixture.h"

namespace morvellan_test {

namespace approvals = ms::orchestration::approvals;
using ms::settings::Effect;
using ms::types::PermissionKind;

inline std::vector<parsed::ParsedEvent> parse_asking_line(const ms::json::Value& value, std::string_view reply_id) {
    const std::string kind = value.is_object() ? value.value("t", std::string()) : std::string();
    if (kind != "ask" && kind != "check") return parse_test_line(value, reply_id);
    std::optional<parsed::Target> target;
    if (value.contains("kind")) {
        auto read = ms::json::from_value<PermissionKind>(value["kind"]);
        target =
            parsed::Target{read ? *read : PermissionKind::Command, value.value("items", std::vector<std::string>{})};
    }
    const ms::json::Value key = value.value("key", ms::json::Value());
    if (kind == "check") return {parsed::AutoResolved{"Run command", "detail", std::move(target), key}};
    std::vector<ms::types::Question> questions;
    for (const auto& q : value.value("questions", std::vector<std::string>{}))
        questions.push_back({.id = q, .header = "", .question = " " + q + " ", .options = {}, .multiSelect = false});
    return {parsed::ApprovalRequest{"Run command", "detail", std::move(questions), std::move(target), key}};
}

inline std::string answer_text(const ms::json::Value& key, bool allow, const ms::types::Answers& answers) {
    std::string line = std::string(allow ? "allow " : "deny ") + key.dump();
    std::map<std::string, std::vector<std::string>> sorted(answers.begin(), answers.end());
    if (!sorted.empty()) line += " " + ms::json::Value(sorted).dump();
    return line;
}

inline ms::json::Value ask(const std::string& key, std::optional<std::string> command,
                           std::vector<std::string> questions = {}) {
    ms::json::Value line{{"t", "ask"}, {"key", key}};
    if (command) {
        line["kind"] = "command";
        line["items"] = std::vector<std::string>{*command};
    }
    if (!questions.empty()) line["questions"] = questions;
    return line;
}

class ApprovalTest : public LiveAgentTest {
protected:
    void SetUp() override {
        LiveAgentTest::SetUp();
        auto layer = test_layer();
        layer.parse_line = [](const ms::json::Value& value, const ms::provider::turn::ParseContext&,
                              std::string_view reply_id) { return parse_asking_line(value, reply_id); };
        layer.approval_answer = [](const ms::json::Value& key, ms::provider::turn::ApprovalDecision decision,
                                   const ms::types::Answers& answers) -> std::optional<std::string> {
            return answer_text(key, decision == ms::provider::turn::ApprovalDecision::Allow, answers);
        };
        ms::provider::turn::install(Kind::Claude, layer);
        // Commands pass by default; "rm" is refused, "make" asked, "ls" allowed by rules.
        set_rules({{"d1", PermissionKind::Command, "rm", Effect::Deny},
                   {"a1", PermissionKind::Command, "make", Effect::Ask},
                   {"l1", PermissionKind::Command, "ls", Effect::Allow}});
    }

    // Supervised: the access mode asks about every call, so only the rules answer at once.
    ms::types::Thread add_chat(const std::string& id, bool in_project = true) {
        auto chat = LiveAgentTest::add_chat(id, in_project);
        MV_EXPECT_OK(server().store->update_thread(
            id, [](ms::types::Thread& t) { t.accessMode = ms::types::AccessMode::Supervised; }));
        chat.accessMode = ms::types::AccessMode::Supervised;
        return chat;
    }

    void set_rules(std::vector<ms::settings::PermissionRule> rules, Effect command_default = Effect::Allow) {
        MV_EXPECT_OK(server().store->update_settings([&](ms::settings::Settings& s) {
            s.permissions.seeded = true;
            s.permissions.everywhere.rules = rules;
            s.permissions.everywhere.defaults[PermissionKind::Command] = command_default;
        }));
    }

    // The lines the agent was sent, one per answer, once `count` are there.
    std::vector<std::string> answers_seen(std::size_t count) {
        std::vector<std::string> lines;
        eventually([&] {
            lines.clear();
            std::ifstream in(flag("answers"));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= count;
        });
        return lines;
    }
    std::string save_step() { return "save " + flag("answers").string(); }

    approvals::ApprovalServices services() { return server().approval_services(); }

    // The first approval of the chat's stored messages with the id.
    std::optional<ms::types::Approval> stored_approval(const std::string& chat_id, const std::string& id) {
        for (const auto& message : stored(chat_id).messages)
            for (const auto& approval : message.approvals)
                if (approval.id == id) return approval;
        return std::nullopt;
    }
};

}  // namespace morvellan_test
