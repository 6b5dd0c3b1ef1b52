// Requests to an HTTPS server whose certificate only the test's own authority signed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "support/test_tls.h"
#include "system/http/http.h"

namespace morvellan_server::system::http {
namespace {

using morvellan_test::LocalTlsServer;
using morvellan_test::make_test_certificates;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class HttpTls : public ::testing::Test {
protected:
    morvellan_test::NoProxies no_proxies_;
    morvellan_test::TestCertificates certs_ = make_test_certificates(morvellan_test::test_dir() / "tls");
    morvellan_test::TestCertificates other_ = make_test_certificates(morvellan_test::test_dir() / "other");
    LocalTlsServer server_{
        certs_, [](httplib::SSLServer& s) {
            s.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hi", "text/plain"); });
        }};
};

// The request's own authority is trusted for that request alone; the system's list and another
// authority are not, and the client's next request is verified afresh.
TEST_F(HttpTls, TheRequestsAuthorityIsTrustedForItAlone) {
    Client client;
    const auto ask = [&](std::optional<std::filesystem::path> ca) {
        Request request{.url = server_.url("/hello")};
        request.whole_limit = 30s;
        request.ca_file = std::move(ca);
        return client.fetch(std::move(request));
    };
    MV_ASSERT_OK_AND_ASSIGN(Answer answer, ask(certs_.ca));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.bytes, "hi");
    for (const auto& ca : {std::optional<std::filesystem::path>{}, std::optional{other_.ca}}) {
        auto refused = ask(ca);
        ASSERT_FALSE(refused) << ca.value_or("system");
        EXPECT_THAT(refused.error(), HasSubstr("certificate")) << refused.error();
    }
    auto missing = ask(morvellan_test::test_dir() / "no-such.pem");
    EXPECT_FALSE(missing);
    MV_ASSERT_OK_AND_ASSIGN(Answer again, ask(certs_.ca));
    EXPECT_EQ(again.status, 200);
}

}  // namespace
}  // namespace morvellan_server::system::http
