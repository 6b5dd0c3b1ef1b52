#include "types/question.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(QuestionOption) {
    static const auto d =
        json::record<QuestionOption>("QuestionOption", {
                                                           json::required<&QuestionOption::label>("label"),
                                                           json::required<&QuestionOption::description>("description"),
                                                       });
    return d;
}

MV_JSON_RECORD(Question) {
    static const auto d = json::record<Question>("Question", {
                                                                 json::required<&Question::id>("id"),
                                                                 json::required<&Question::header>("header"),
                                                                 json::required<&Question::question>("question"),
                                                                 json::required<&Question::options>("options"),
                                                                 json::required<&Question::multiSelect>("multiSelect"),
                                                             });
    return d;
}

MV_JSON_ENUM(SecretStatus) {
    static const auto d = json::enumeration<SecretStatus>({
        {"pending", SecretStatus::Pending},
        {"saved", SecretStatus::Saved},
        {"declined", SecretStatus::Declined},
        {"cancelled", SecretStatus::Cancelled},
        {"timedOut", SecretStatus::TimedOut},
    });
    return d;
}

MV_JSON_RECORD(Secret) {
    static const auto d =
        json::record<Secret>("Secret", {
                                           json::optional_defaulted<&Secret::placeholder>("placeholder").omit_if_none(),
                                           json::required<&Secret::status>("status"),
                                       });
    return d;
}

}  // namespace morvellan_server::types
