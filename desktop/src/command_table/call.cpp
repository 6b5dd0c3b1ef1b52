#include "command_table/call.h"

#include "json/writer.h"

namespace morvellan::command_table {

std::string json_string(std::string_view text) {
    std::string json;
    morvellan_server::json::append_quoted(json, text);
    return json;
}

Resolver::Resolver(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

bool Resolver::answer(Answer a) const {
    if (!shared_ || shared_->done.exchange(true, std::memory_order_acq_rel)) return false;
    if (shared_->sink) shared_->sink(std::move(a));
    return true;
}

bool Resolver::resolve(std::string json) const { return answer(Answer{true, std::move(json)}); }

bool Resolver::reject(std::string_view text) const { return answer(Answer{false, json_string(text)}); }

bool Resolver::answered() const { return shared_ && shared_->done.load(std::memory_order_acquire); }

}  // namespace morvellan::command_table
