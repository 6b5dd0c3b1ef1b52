#include "provider/parsed/question_option.h"

#include "json/lenient.h"

namespace morvellan_server::provider::parsed {

types::QuestionOption next_question_option(const json::Value& option) {
    return {.label = json::lenient::text_or(option, "label", ""),
            .description = json::lenient::text_or(option, "description", "")};
}

}  // namespace morvellan_server::provider::parsed
