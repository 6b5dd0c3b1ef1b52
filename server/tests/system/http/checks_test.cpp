#include "system/http/internal/checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "system/http/http.h"

namespace morvellan_server::system::http {
namespace {

using morvellan_test::ScopedEnv;

TEST(HttpChecks, AuthorizationHeaders) {
    EXPECT_EQ(bearer("sk-1").name, "Authorization");
    EXPECT_EQ(bearer("sk-1").value, "Bearer sk-1");
    // A colon in the password stays in it: only the first one splits user from password.
    EXPECT_EQ(basic("user", "pa:ss").value, "Basic dXNlcjpwYTpzcw==");
    EXPECT_EQ(basic("", "").value, "Basic Og==");
    EXPECT_EQ(basic("é", "\x01").value, "Basic w6k6AQ==");
}

TEST(HttpChecks, ShownUrlLeavesOutUserPartQueryAndFragment) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://user:secret@example.org:8443/v1/models?key=abc#top", "https://example.org:8443/v1/models"},
        {"http://a@b@host/p", "http://host/p"},
        {"http://host?x=1", "http://host"},
        {"http://host#frag", "http://host"},
        {"http://[::1]:80/p@q", "http://[::1]:80/p@q"},
        {"host/path?q", "host/path"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(shown_url(url), shown) << url;
}

TEST(HttpChecks, WithoutSecrets) {
    const std::string url = "http://alice:hunter22@example.org/p?token=t0ps3cret";
    EXPECT_EQ(internal::without_secrets("Could not reach " + url + ": refused", url),
              "Could not reach http://example.org/p: refused");
    EXPECT_EQ(internal::without_secrets("user alice:hunter22 query token=t0ps3cret", url), "user  query ");
    // Short parts are left alone in texts that merely hold the same letters.
    EXPECT_EQ(internal::without_secrets("a b c", "http://a:b@host/?c"), "a b c");
}

TEST(HttpChecks, HeaderValue) {
    const std::string head =
        "HTTP/1.1 429 Too Many Requests\r\nContent-Type:  text/event-stream \r\nretry-after: 7\r\n"
        "Retry-After: 9\r\nX-Empty:\r\n\r\n";
    EXPECT_EQ(header_value(head, "Retry-After"), "7");
    EXPECT_EQ(header_value(head, "content-type"), "text/event-stream");
    EXPECT_EQ(header_value(head, "X-Empty"), "");
    EXPECT_EQ(header_value(head, "Content"), std::nullopt);
    EXPECT_EQ(header_value(head, "HTTP/1.1 429 Too Many Requests"), std::nullopt);
}

TEST(HttpChecks, RequestRefusals) {
    struct Case {
        std::string method;
        Header header;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases{
        {"GET", {"X-Token", "a\r\nX-Injected: yes"}, "The value of the header \"X-Token\" holds a line break or NUL"},
        {"GET", {"X-Token", "a\nb"}, "The value of the header \"X-Token\" holds a line break or NUL"},
        {"GET", {"X-Token", "a\rb"}, "The value of the header \"X-Token\" holds a line break or NUL"},
        {"GET", {"X-Token", std::string("a\0b", 3)}, "The value of the header \"X-Token\" holds a line break or NUL"},
        {"GET", {"X-A\r\nX-B", "v"}, "The header name \"X-A\\x0d\\x0aX-B\" is not an HTTP token"},
        {"GET", {"X A", "v"}, "The header name \"X A\" is not an HTTP token"},
        {"GET", {"X:A", "v"}, "The header name \"X:A\" is not an HTTP token"},
        {"GET", {"", "v"}, "The header name \"\" is not an HTTP token"},
        {"GET", {"X-\xc3\xa9", "v"}, "The header name \"X-\\xc3\\xa9\" is not an HTTP token"},
        {"G ET", {"X-A", "v"}, "The HTTP method \"G ET\" is not an HTTP token"},
        {"", {"X-A", "v"}, "The HTTP method \"\" is not an HTTP token"},
        {"PATCH", {"X-Odd!#$%&'*+-.^_`|~9", " tab\there é "}, ""},
        {"GET", {"X-Empty", ""}, ""},
    };
    for (const auto& c : cases) {
        Request request{.method = c.method, .url = "http://127.0.0.1/", .headers = {c.header}};
        const Status checked = internal::check_request(request);
        EXPECT_EQ(checked ? "" : checked.error(), c.error) << c.header.name;
    }
    // The address would reach curl as "http://good.test/".
    const Request cut{.method = "GET", .url = std::string("http://good.test/\0.evil.test/x?key=1", 36)};
    const Status checked = internal::check_request(cut);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "The address " + shown_url(cut.url) + " holds a NUL character");
}

TEST(HttpChecks, NoProxyListKeepsTheUsersBesideLoopback) {
    {
        ScopedEnv lower("no_proxy", std::nullopt), upper("NO_PROXY", std::nullopt);
        EXPECT_EQ(internal::no_proxy_list(), "localhost,127.0.0.0/8,::1");
    }
    {
        ScopedEnv lower("no_proxy", "example.org,.corp"), upper("NO_PROXY", "other.org");
        EXPECT_EQ(internal::no_proxy_list(), "localhost,127.0.0.0/8,::1,example.org,.corp");
    }
    {
        ScopedEnv lower("no_proxy", ""), upper("NO_PROXY", "other.org");
        EXPECT_EQ(internal::no_proxy_list(), "localhost,127.0.0.0/8,::1,other.org");
    }
    {
        // "*" turns proxies off for every host only as the whole list.
        ScopedEnv lower("no_proxy", "*"), upper("NO_PROXY", std::nullopt);
        EXPECT_EQ(internal::no_proxy_list(), "*");
    }
}

}  // namespace
}  // namespace morvellan_server::system::http
