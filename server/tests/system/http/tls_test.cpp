// A request's own CA, the https-only rule and the body read in chunks, against HTTPS on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "support/test_tls.h"
#include "system/http/http.h"
#include "system/http/servers.h"

namespace morvellan_server::system::http {
namespace {

using morvellan_test::LocalServer;
using morvellan_test::NoProxies;
using morvellan_test::TestCa;
using morvellan_test::TlsServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return bytes;
}

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        ca_ = TestCa::make(morvellan_test::test_dir() / "ca");
        server_ = std::make_unique<TlsServer>(ca_, [this](httplib::Server& s, const std::atomic<bool>&) {
            s.Get("/hello",
                  [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
            s.Get("/big", [this](const httplib::Request&, httplib::Response& r) {
                r.set_chunked_content_provider(
                    "application/octet-stream",
                    [this, at = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                        if (at >= big_.size()) {
                            sink.done();
                            return true;
                        }
                        const std::size_t n = std::min<std::size_t>(10000, big_.size() - at);
                        if (!sink.write(big_.data() + at, n)) return false;
                        at += n;
                        return true;
                    });
            });
            s.Get("/cut", [](const httplib::Request&, httplib::Response& r) {
                r.set_content_provider(1000, "application/octet-stream",
                                       [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                           if (offset > 0) return false;
                                           sink.write(std::string(400, 'x').data(), 400);
                                           return true;
                                       });
            });
            s.Get("/to-http",
                  [this](const httplib::Request&, httplib::Response& r) { r.set_redirect(plain_url_, 302); });
            s.Get("/to-https", [this](const httplib::Request&, httplib::Response& r) {
                r.set_redirect(server_->url("/hello"), 302);
            });
        });
        plain_ = std::make_unique<LocalServer>([](httplib::Server& s) {
            s.Get("/plain",
                  [](const httplib::Request&, httplib::Response& r) { r.set_content("plain", "text/plain"); });
        });
        plain_url_ = plain_->url("/plain");
    }

    Request to(std::string url) {
        Request request{.url = std::move(url), .ca_file = ca_.ca_pem.string()};
        request.whole_limit = 60s;
        return request;
    }

    NoProxies no_proxies_;
    TestCa ca_;
    const std::string big_ = pattern((std::size_t{2} << 20) + 17);
    std::unique_ptr<LocalServer> plain_;
    std::string plain_url_;
    std::unique_ptr<TlsServer> server_;
};

TEST_F(HttpTls, TheRequestsOwnCaIsTrustedAndTlsStaysVerified) {
    const TestCa other = TestCa::make(morvellan_test::test_dir() / "other");
    struct Case {
        std::string ca_file;
        bool answers;
    };
    const Case cases[] = {
        {ca_.ca_pem.string(), true},
        {other.ca_pem.string(), false},  // another CA signed nothing here
        {"", false},                     // the system's CAs know no test CA
        {(morvellan_test::test_dir() / "missing.pem").string(), false},
    };
    for (const Case& c : cases) {
        Client client;
        Request request = to(server_->url("/hello"));
        request.ca_file = c.ca_file;
        Result<Answer> answer = client.fetch(std::move(request));
        EXPECT_EQ(answer.ok(), c.answers) << c.ca_file << ": " << (answer ? "answered" : answer.error());
        if (answer) {
            EXPECT_EQ(answer->body.bytes, "hello");
        }
    }
}

TEST_F(HttpTls, HttpsOnlyRefusesPlainAddressesAndRedirects) {
    Client client;
    Request plain = to(plain_url_);
    plain.https_only = true;
    Result<Answer> refused = client.fetch(std::move(plain));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The address " + plain_url_ + " is not https");

    Request down = to(server_->url("/to-http"));
    down.https_only = true;
    down.max_redirects = 10;
    Result<Answer> downgraded = client.fetch(std::move(down));
    ASSERT_FALSE(downgraded);
    EXPECT_THAT(downgraded.error(), HasSubstr("http"));

    Request up = to(server_->url("/to-https"));
    up.https_only = true;
    up.max_redirects = 10;
    MV_ASSERT_OK_AND_ASSIGN(Answer followed, client.fetch(std::move(up)));
    EXPECT_EQ(followed.body.bytes, "hello");

    // Without the rule the layer follows http as before.
    Request open = to(server_->url("/to-http"));
    open.max_redirects = 10;
    MV_ASSERT_OK_AND_ASSIGN(Answer plain_answer, client.fetch(std::move(open)));
    EXPECT_EQ(plain_answer.body.bytes, "plain");
}

TEST_F(HttpTls, ChunksComeInOrderAndWhole) {
    Client client;
    MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(to(server_->url("/big"))));
    std::string got;
    std::size_t pieces = 0;
    MV_ASSERT_OK(reply.read_chunks([&](std::string_view chunk) {
        EXPECT_LE(chunk.size(), std::size_t{256} << 10);
        got.append(chunk);
        ++pieces;
        return true;
    }));
    EXPECT_EQ(got.size(), big_.size());
    EXPECT_TRUE(got == big_);
    EXPECT_GT(pieces, 1u);
}

TEST_F(HttpTls, AChunkReaderMayStopEarlyOrThrow) {
    Client client;
    {
        MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(to(server_->url("/big"))));
        std::size_t seen = 0;
        MV_EXPECT_OK(reply.read_chunks([&](std::string_view chunk) {
            seen += chunk.size();
            return false;
        }));
        EXPECT_GT(seen, 0u);
        EXPECT_LT(seen, big_.size());
    }
    {
        MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(to(server_->url("/big"))));
        EXPECT_THROW((void)reply.read_chunks([](std::string_view) -> bool { throw std::runtime_error("reader"); }),
                     std::runtime_error);
    }
    // The client serves the next request after both.
    MV_ASSERT_OK_AND_ASSIGN(Answer answer, client.fetch(to(server_->url("/hello"))));
    EXPECT_EQ(answer.body.bytes, "hello");
}

TEST_F(HttpTls, ABodyCutShortFailsItsChunkRead) {
    Client client;
    MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(to(server_->url("/cut"))));
    std::string got;
    const Status read = reply.read_chunks([&](std::string_view chunk) {
        got.append(chunk);
        return true;
    });
    EXPECT_FALSE(read);
    EXPECT_LE(got.size(), 400u);
}

}  // namespace
}  // namespace morvellan_server::system::http
