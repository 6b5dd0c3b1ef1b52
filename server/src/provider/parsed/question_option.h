// One answer option of an agent's question, read from the agent's JSON.
#pragma once

#include "json/value_fwd.h"
#include "types/question.h"

namespace morvellan_server::provider::parsed {

// The option's text `label` and `description`, each empty when absent or not a text.
types::QuestionOption next_question_option(const json::Value& option);

}  // namespace morvellan_server::provider::parsed
