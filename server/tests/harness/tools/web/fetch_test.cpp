// fetch_url against cpp-httplib servers and raw sockets on 127.0.0.1: schemes, content types,
// redirects, limits, stalls and the texts of each failure.
#include <gtest/gtest.h>

#include <string>

#include "harness/tools/web.h"
#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "system/http/servers.h"

namespace morvellan_server::harness::tools::web {
namespace {

using morvellan_test::gzip;
using morvellan_test::LocalServer;
using morvellan_test::RawListener;

std::string outcome(const Result<std::string>& r) { return r ? "ok " + *r : "err " + r.error(); }

class FetchUrl : public ::testing::Test {
protected:
    morvellan_test::NoProxies no_proxies;
};

TEST_F(FetchUrl, OnlyLowerCaseHttpAndHttpsAreFetched) {
    for (const char* url : {"HTTP://127.0.0.1/", "Https://example.com", "ftp://127.0.0.1/x", "file:///etc/passwd",
                            " http://127.0.0.1/", "", "http:/127.0.0.1"})
        EXPECT_EQ(outcome(fetch_url(url)), "err Only http and https URLs can be fetched") << url;
    // Passes the scheme test and fails in the client.
    const auto bare = fetch_url("http://");
    ASSERT_FALSE(bare);
    EXPECT_TRUE(bare.error().starts_with("http://: ")) << bare.error();
}

TEST_F(FetchUrl, ContentTypesDecideWhetherTheBodyIsConverted) {
    const std::string page = "<P>Hello</P><p>World</p>";
    LocalServer server([&](httplib::Server& s) {
        s.Get("/plain", [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "text/plain"); });
        s.Get("/html",
              [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "text/html; charset=utf-8"); });
        s.Get("/xhtml",
              [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "application/xhtml+xml"); });
        s.Get("/upper", [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "TEXT/HTML"); });
        s.Get("/tab", [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "text/html;\tq=1"); });
        s.Get("/empty", [&](const httplib::Request&, httplib::Response& r) { r.set_content("", "text/html"); });
        s.Get("/lines", [&](const httplib::Request&, httplib::Response& r) {
            r.set_content("  one\r\n\r\n\n two  \n", "text/plain");
        });
        s.Get("/agent", [&](const httplib::Request& q, httplib::Response& r) {
            r.set_content(q.get_header_value("User-Agent"), "text/plain");
        });
        s.Get("/bad", [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(
                "a\xFF"
                "b\xC3",
                "text/plain");
        });
    });
    const struct {
        const char* path;
        std::string outcome;
    } cases[] = {
        {"/plain", "ok " + page},
        {"/html", "ok Hello\n\nWorld"},
        {"/xhtml", "ok Hello\n\nWorld"},
        {"/upper", "ok " + page},
        {"/tab", "ok Hello\n\nWorld"},
        {"/empty", "ok "},
        {"/lines", "ok   one\r\n\r\n\n two  \n"},
        {"/agent", "ok Morvellan"},
        {"/bad",
         "ok a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(fetch_url(server.url(c.path))), c.outcome) << c.path;

    // A content-type with a byte outside visible ASCII, and none at all: plain text.
    RawListener raw([&](int fd, RawListener& self) {
        const std::string head = self.read_head(fd);
        const std::string type = head.starts_with("GET /none") ? "" : "Content-Type: text/html\xC2\xA0\r\n";
        RawListener::send_text(fd, "HTTP/1.1 200 OK\r\n" + type + "Content-Length: " + std::to_string(page.size()) +
                                       "\r\nConnection: close\r\n\r\n" + page);
    });
    EXPECT_EQ(outcome(fetch_url(raw.url("/nbsp"))), "ok " + page);
    EXPECT_EQ(outcome(fetch_url(raw.url("/none"))), "ok " + page);
}

TEST_F(FetchUrl, HtmlBecomesPlainText) {
    const struct {
        const char* html;
        const char* text;
    } cases[] = {
        {"<P>Hello</P><P>World</P>", "Hello\n\nWorld"},
        {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        {"a &amp;lt; b", "a &lt; b"},
        {"&nbsp;&nbsp;x", "x"},
        {"&mdash; &#x27; &quot;q&quot; &#39;s&#39;", "&mdash; &#x27; \"q\" 's'"},
        {"keep<script>var a = 1 < 2;</script> this", "keep this"},
        {"keep<SCRIPT type=x>drop</ScRiPt> this", "keep this"},
        {"keep<script>everything after", "keep"},
        {"a<style>p { color: red }</STYLE>b", "ab"},
        {"a < b and c > d", "a  d"},
        {"a < b", "a"},
        {"x<!-- a > b -->y", "x b -->y"},
        {"one<br/>two<div class=\"c\">three</li>four", "one\ntwo\nthree\nfour"},
        {"one<br><br><br>two", "one\n\ntwo"},
        {"one<br><br>two", "one\n\ntwo"},
        {"<html><head><title>T</title></head><body>x</body></html>", "Tx"},
        {"<pre>p</pre><hr><tr>t", "p\n\nt"},
        {"<link rel=x><track>a", "a"},
        {"  indented  \n\n\n\n  text \t", "indented\n\ntext"},
        {"text<p>", "text"},
        {"text<p><p>", "text\n"},
        {"\xE3\x80\x80wide\xE2\x80\x83", "wide"},
        {"<span>in</span>line", "inline"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST_F(FetchUrl, TheBodyIsCutAt300000BytesAfterDecodingAndACutCharacterIsReplaced) {
    const std::string big(500000, 'a');
    const std::string cut_char = std::string(299999, 'b') + "\xC3\xA4" + "tail";
    const std::string bomb_bytes = morvellan_test::gzip_bomb(1024, 'z');
    LocalServer server([&](httplib::Server& s) {
        s.Get("/big", [&](const httplib::Request&, httplib::Response& r) { r.set_content(big, "text/plain"); });
        s.Get("/cut", [&](const httplib::Request&, httplib::Response& r) { r.set_content(cut_char, "text/plain"); });
        s.Get("/gzip", [&](const httplib::Request& q, httplib::Response& r) {
            r.set_header("Content-Encoding", "gzip");
            r.set_content(gzip(big + q.get_header_value("Accept-Encoding")), "text/plain");
        });
        s.Get("/bomb", [&](const httplib::Request&, httplib::Response& r) {
            r.set_header("Content-Encoding", "gzip");
            r.set_content(bomb_bytes, "text/plain");
        });
        s.Get("/bightml", [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(299990, 'c') + "<script>" + std::string(100000, 'd'), "text/html");
        });
    });
    MV_ASSERT_OK_AND_ASSIGN(std::string whole, fetch_url(server.url("/big")));
    EXPECT_EQ(whole, big.substr(0, 300000));
    MV_ASSERT_OK_AND_ASSIGN(std::string cut, fetch_url(server.url("/cut")));
    EXPECT_EQ(cut, std::string(299999, 'b') + "\xEF\xBF\xBD");
    MV_ASSERT_OK_AND_ASSIGN(std::string decoded, fetch_url(server.url("/gzip")));
    EXPECT_EQ(decoded, big.substr(0, 300000));  // decoded bytes count, not the 1 KB on the wire
    // A megabyte that decodes to a gigabyte is just a longer answer.
    MV_ASSERT_OK_AND_ASSIGN(std::string bomb, fetch_url(server.url("/bomb")));
    EXPECT_EQ(bomb, std::string(300000, 'z'));
    MV_ASSERT_OK_AND_ASSIGN(std::string html, fetch_url(server.url("/bightml")));
    EXPECT_EQ(html, std::string(299990, 'c'));
}

TEST_F(FetchUrl, AnErrorStatusQuotesAtMost2000CharactersOfTheConvertedPage) {
    std::string long_page = "<h1>Missing</h1><p>";
    for (int i = 0; i < 3000; ++i) long_page += "\xC3\xA4";
    LocalServer server([&](httplib::Server& s) {
        s.Get("/missing", [&](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content(long_page, "text/html");
        });
        s.Get("/odd", [&](const httplib::Request&, httplib::Response& r) {
            r.status = 599;
            r.set_content("odd", "text/plain");
        });
        s.Get("/teapot", [&](const httplib::Request&, httplib::Response& r) {
            r.status = 500;
            r.set_content("", "text/plain");
        });
    });
    std::string quoted = "Missing\n";
    for (int i = 0; i < 1992; ++i) quoted += "\xC3\xA4";
    EXPECT_EQ(outcome(fetch_url(server.url("/missing?token=secret"))),
              "err " + server.url("/missing") + " answered 404 Not Found\n\n" + quoted);
    EXPECT_EQ(outcome(fetch_url(server.url("/odd"))),
              "err " + server.url("/odd") + " answered 599 <unknown status code>\n\nodd");
    EXPECT_EQ(outcome(fetch_url(server.url("/teapot"))),
              "err " + server.url("/teapot") + " answered 500 Internal Server Error\n\n");
}

TEST_F(FetchUrl, RedirectsAreFollowedTenTimesOverHttpOnly) {
    LocalServer other([](httplib::Server& s) {
        s.Get("/there", [](const httplib::Request&, httplib::Response& r) { r.set_content("arrived", "text/plain"); });
    });
    LocalServer server([&](httplib::Server& s) {
        s.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/target", 301); });
        s.Get("/target",
              [](const httplib::Request&, httplib::Response& r) { r.set_content("<b>target</b>", "text/html"); });
        s.Get("/away",
              [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(other.url("/there"), 302); });
        s.Get("/ftp", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("ftp://127.0.0.1/x", 302); });
        s.Get("/file",
              [](const httplib::Request&, httplib::Response& r) { r.set_redirect("file:///etc/passwd", 301); });
        s.Get(R"(/chain/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
            const int n = std::stoi(q.matches[1]);
            if (n == 0) {
                r.set_content("end of chain", "text/plain");
            } else {
                r.set_redirect("/chain/" + std::to_string(n - 1), n % 2 ? 301 : 302);
            }
        });
    });
    EXPECT_EQ(outcome(fetch_url(server.url("/moved"))), "ok target");
    EXPECT_EQ(outcome(fetch_url(server.url("/away"))), "ok arrived");
    EXPECT_EQ(outcome(fetch_url(server.url("/chain/10"))), "ok end of chain");
    EXPECT_EQ(outcome(fetch_url(server.url("/chain/11"))),
              "err " + server.url("/chain/11") + ": Maximum (10) redirects followed");
    for (const char* path : {"/ftp", "/file"}) {
        const auto refused = fetch_url(server.url(path));
        ASSERT_FALSE(refused) << path;
        EXPECT_TRUE(refused.error().starts_with(server.url(path) + ": Protocol \"")) << refused.error();
        EXPECT_NE(refused.error().find("disabled"), std::string::npos) << refused.error();
    }
}

TEST_F(FetchUrl, StallsEndAtTheWholeLimitAndFailuresOfTheConnectionNameTheUrl) {
    RawListener silent([](int fd, RawListener& self) {
        self.read_head(fd);
        self.hold();
    });
    RawListener halfway([](int fd, RawListener& self) {
        self.read_head(fd);
        RawListener::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nsome");
        self.hold();
    });
    const auto limit = std::chrono::milliseconds(500);
    const auto before_head = fetch_url_within(silent.url("/s"), limit);
    ASSERT_FALSE(before_head);
    EXPECT_TRUE(before_head.error().starts_with(silent.url("/s") + ": Operation timed out after "))
        << before_head.error();
    const auto in_body = fetch_url_within(halfway.url("/h"), limit);
    ASSERT_FALSE(in_body);
    EXPECT_TRUE(in_body.error().starts_with("Operation timed out after ")) << in_body.error();  // the read's text alone

    // https to a server that speaks plain HTTP, and a port nobody listens on.
    LocalServer plain([](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "text/plain"); });
    });
    const std::string tls_url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
    const auto tls = fetch_url(tls_url);
    ASSERT_FALSE(tls);
    EXPECT_TRUE(tls.error().starts_with(tls_url + ": ")) << tls.error();
    EXPECT_NE(tls.error().find("SSL"), std::string::npos) << tls.error();
    const auto refused = fetch_url("http://127.0.0.1:1/");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("http://127.0.0.1:1/: Failed to connect")) << refused.error();
}

}  // namespace
}  // namespace morvellan_server::harness::tools::web
