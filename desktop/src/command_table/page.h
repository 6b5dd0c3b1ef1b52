// The calling page's end of its channels, and the channel argument bound to it. A send never
// blocks: messages of every channel of the page join one ordered outbox, which the shell drains on
// its own thread, reporting each message once it is written out, so a sender can keep its share of
// the outbox bounded. A reload or the end of the page closes the outbox, and later sends fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "system/channel/channel.h"

namespace morvellan::command_table {

// A sender's receipt for one message: the shell calls it once, with the size of the message's
// JSON, when it has written the message out or dropped it because its reader is gone; never from
// inside the send.
using Written = std::function<void(std::size_t bytes)>;

struct PageMessage {
    std::uint32_t channel = 0;
    std::string json;  // one JSON value
    Written written;   // may be empty
};

class Page {
public:
    // `wake` runs after each queued message, so the shell can schedule a drain; it may be empty.
    explicit Page(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

    // False once the page is closed (and `written` is never called).
    bool send(std::uint32_t channel, std::string json, Written written = {}) {
        if (!outbox_.send(PageMessage{channel, std::move(json), std::move(written)})) return false;
        if (wake_) wake_();
        return true;
    }
    // The page was reloaded or is gone.
    void close() { outbox_.close(); }
    bool closed() const { return outbox_.closed(); }

    morvellan_server::system::channel::Channel<PageMessage>& outbox() { return outbox_; }

private:
    std::function<void()> wake_;
    morvellan_server::system::channel::Channel<PageMessage> outbox_{morvellan_server::system::channel::kReceiverSpin};
};

// A channel argument: JSON messages to one web-side channel of the page that made the call.
class Channel {
public:
    Channel() = default;
    Channel(std::uint32_t id, std::weak_ptr<Page> page) : id_(id), page_(std::move(page)) {}

    std::uint32_t id() const { return id_; }
    // Never blocks; keeps the order of sends. False once the page is gone or reloaded. `written`
    // hears when the shell has written the message out.
    bool send(std::string json, Written written = {}) const {
        auto page = page_.lock();
        return page && page->send(id_, std::move(json), std::move(written));
    }

private:
    std::uint32_t id_ = 0;
    std::weak_ptr<Page> page_;
};

}  // namespace morvellan::command_table
