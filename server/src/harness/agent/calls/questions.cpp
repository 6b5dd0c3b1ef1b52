#include "harness/agent/calls/questions.h"

#include "harness/agent/turn/agent_turn.h"
#include "harness/agent/turn/event.h"
#include "harness/agent/turn/input.h"
#include "json/lenient.h"

namespace morvellan_server::harness::agent::calls {

json::Value QuestionRecord::to_value() const {
    return json::Value{
        {"id", id}, {"header", header}, {"question", question}, {"options", options}, {"multiSelect", multiSelect}};
}

std::vector<QuestionRecord> question_records(const json::Value& questions) {
    std::vector<QuestionRecord> records;
    if (!questions.is_array()) return records;
    records.reserve(questions.size());
    for (std::size_t i = 0; i < questions.size(); ++i) {
        const json::Value& element = questions[i];
        records.push_back({.id = "q" + std::to_string(i),
                           .header = json::lenient::text_or(element, "header", ""),
                           .question = json::lenient::text_or(element, "question", ""),
                           .options = json::lenient::member_or_null(element, "options"),
                           .multiSelect = json::lenient::is_true(element, "multi_select")});
    }
    return records;
}

std::vector<std::string> answer_lines(const std::vector<QuestionRecord>& records, const json::Value& reply) {
    const json::Value& answers = json::lenient::member_or_null(reply, "answers");
    std::vector<std::string> lines;
    lines.reserve(records.size());
    for (const QuestionRecord& record : records) {
        std::string answer;
        std::size_t taken = 0;
        const json::Value& given = json::lenient::member_or_null(answers, record.id);
        if (given.is_array()) {
            for (const json::Value& element : given) {
                if (!element.is_string()) continue;
                if (taken++ > 0) answer += ", ";
                answer += element.get_ref<const std::string&>();
            }
        }
        lines.push_back(record.question + ": " + (taken == 0 ? std::string("(no answer)") : answer));
    }
    return lines;
}

ToolResult run_ask_user(turn::AgentTurn& turn, std::string_view id, const json::Value& arguments) {
    const auto records = question_records(json::lenient::member_or_null(arguments, "questions"));
    if (records.empty()) return {.error = true, .text = "Give at least one question"};
    json::Value sent = json::Value::array();
    for (const QuestionRecord& record : records) sent.push_back(record.to_value());
    turn::write_event(json::Value{{"type", "api.question"}, {"id", std::string(id)}, {"questions", std::move(sent)}});
    const auto reply = turn::wait_for_reply(turn, id);
    if (!reply) return {.error = true, .text = "The turn ended before the user answered"};
    if (!turn::allowed(*reply))
        return {.error = true, .text = "The user dismissed the questions. Carry on with your best judgment."};
    std::string text = "The user answered:\n";
    const auto lines = answer_lines(records, *reply);
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
    return {.error = false, .text = std::move(text)};
}

}  // namespace morvellan_server::harness::agent::calls
