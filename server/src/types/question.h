// Questions an agent puts to the user, and requests for a secret the agent never sees; both travel
// inside an approval.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/declare.h"

namespace morvellan_server::types {

struct QuestionOption {
    std::string label;
    std::string description;
    bool operator==(const QuestionOption&) const = default;
};
MV_JSON_RECORD(QuestionOption);

struct Question {
    // The key of its answer in the approval; the question text itself where the agent gives no id.
    std::string id;
    std::string header;
    std::string question;
    std::vector<QuestionOption> options;
    bool multiSelect = false;
    bool operator==(const Question&) const = default;
};
MV_JSON_RECORD(Question);

enum class SecretStatus : std::uint8_t { Pending, Saved, Declined, Cancelled, TimedOut };
MV_JSON_ENUM(SecretStatus);

// What became of a secret request; the secret itself goes straight to its own file.
struct Secret {
    std::optional<std::string> placeholder;
    SecretStatus status = SecretStatus::Pending;
    bool operator==(const Secret&) const = default;
};
MV_JSON_RECORD(Secret);

}  // namespace morvellan_server::types
