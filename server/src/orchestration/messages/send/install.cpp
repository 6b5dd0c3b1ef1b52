// The messages layer's side of the turn code's upward calls.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "orchestration/messages/queued/queued.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/upward.h"
#include "server.h"

namespace morvellan_server::orchestration::messages::send {
namespace {

// Holds the server weakly, since the server holds it; each call holds the server by reference
// count while it runs.
class PersonMessages final : public turn::Upward {
public:
    explicit PersonMessages(std::weak_ptr<Server> server) : server_(std::move(server)) {}

    Status send_as_person(std::string_view chat_id, std::string text) override {
        const std::shared_ptr<Server> server = server_.lock();
        if (!server) return fail(std::string(turn::kMessagesUnavailable));
        MV_TRY(send_message(*server, std::string(chat_id), std::move(text), {}, false));
        return {};
    }

    void release_queued(std::string chat_id) override {
        if (const std::shared_ptr<Server> server = server_.lock())
            queued::send_queued_messages(server->turn_services(), std::move(chat_id));
    }

private:
    std::weak_ptr<Server> server_;
};

}  // namespace

void install_message_seams(Server& server) {
    server.upward = std::make_shared<PersonMessages>(server.weak_from_this());
}

}  // namespace morvellan_server::orchestration::messages::send
