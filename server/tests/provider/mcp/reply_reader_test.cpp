#include "provider/mcp/reply_reader.h"

#include <gtest/gtest.h>

#include <thread>

#include "json/value.h"
#include "support/result_assert.h"

namespace morvellan_server::provider::mcp {
namespace {

using system::channel::Channel;

// What the reader hands over for the bytes written to its pipe in the given pieces.
std::optional<json::Value> reply_for(const std::vector<std::string>& pieces) {
    auto pipe = system::process::make_pipe();
    if (!pipe) return std::nullopt;
    Channel<json::Value> replies;
    std::thread reader([out = std::move(pipe->read), &replies]() mutable { read_reply(std::move(out), 2, replies); });
    for (const auto& piece : pieces) (void)system::process::write_all(pipe->write, piece);
    pipe->write.reset();
    json::Value got;
    const bool received = replies.receive(got);
    reader.join();
    if (!received) return std::nullopt;
    return got;
}

TEST(ReadReply, FirstLineWithTheIdAcrossReads) {
    const std::string big(20000, 'x');
    auto got = reply_for({"garbage\n{\"id\":1}\n{\"id\":\"2\"}\n{\"id\":2.0}\n{\"method\":\"", big, "\"}\n{\"id\":2,",
                          "\"result\":7}\r\n{\"id\":2,\"result\":8}\n"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("result"), 7);
}

TEST(ReadReply, LastLineWithoutBreakAndNoAnswer) {
    auto last = reply_for({"{\"id\":2,\"result\":1}"});
    ASSERT_TRUE(last);
    EXPECT_EQ(last->at("result"), 1);
    EXPECT_EQ(reply_for({"{\"id\":3}\n", "not json"}), std::nullopt);
    EXPECT_EQ(reply_for({}), std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::provider::mcp
