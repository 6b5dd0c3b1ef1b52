// The model's questions to the user (ask_user): the records sent to the application and the
// answers read back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/calls/records.h"
#include "json/value.h"

namespace morvellan_server::harness::agent::turn {
struct AgentTurn;
}

namespace morvellan_server::harness::agent::calls {

struct QuestionRecord {
    std::string id;  // "q0", "q1", ... by position
    std::string header;
    std::string question;
    json::Value options;       // as the model wrote them, null when absent
    bool multiSelect = false;  // the model's `multi_select`, true only when the JSON value true
    json::Value to_value() const;
    bool operator==(const QuestionRecord&) const = default;
};

// One record per element of the array (an element that is no object gives empty texts, null
// options and false); none for anything that is not an array.
std::vector<QuestionRecord> question_records(const json::Value& questions);

// "{question}: {answers joined with ", "}" per record, "(no answer)" where the reply's `answers`
// hold no string for the record's id.
std::vector<std::string> answer_lines(const std::vector<QuestionRecord>& records, const json::Value& reply);

// Writes "api.question" and waits for the reply: "The user answered:\n" and the answer lines when
// `allow` is true; the dismissal, no questions, or an input that ended as failures.
ToolResult run_ask_user(turn::AgentTurn& turn, std::string_view id, const json::Value& arguments);

}  // namespace morvellan_server::harness::agent::calls
