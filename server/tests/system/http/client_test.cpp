#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/no_proxies.h"
#include "support/peak_memory.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "system/http/http.h"
#include "system/http/servers.h"

namespace morvellan_server::system::http {
namespace {

using morvellan_test::Count;
using morvellan_test::LocalServer;
using morvellan_test::NoProxies;
using morvellan_test::peak_memory;
using morvellan_test::RawListener;
using morvellan_test::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

// Serves `total` bytes of `piece` repeated, chunked, until done or the client goes.
void serve_repeated(httplib::Response& response, std::string piece, std::size_t total,
                    std::shared_ptr<std::atomic<std::size_t>> sent = nullptr) {
    response.set_chunked_content_provider("text/plain", [piece = std::move(piece), total, sent, done = std::size_t{0}](
                                                            std::size_t, httplib::DataSink& sink) mutable {
        if (done >= total) {
            sink.done();
            return true;
        }
        if (!sink.write(piece.data(), piece.size())) return false;
        done += piece.size();
        if (sent) sent->store(done);
        return true;
    });
}

class HttpTest : public ::testing::Test {
protected:
    NoProxies no_proxies_;  // no proxy of the machine running the tests counts
};

// Each test's client comes after its servers: a connection the client keeps open would hold a
// server's stop until its keep-alive time ran out.

// A request whose whole call cannot hang a test.
Request guarded(std::string url) {
    Request request{.url = std::move(url)};
    request.whole_limit = 60s;
    return request;
}

using HttpRequest = HttpTest;

TEST_F(HttpRequest, AHeaderWithALineBreakSendsNoByte) {
    RawListener listener([](int fd, RawListener& self) {
        self.read_head(fd);
        RawListener::send_text(fd, kNoContent);
    });
    Client client;
    const std::vector<Header> refused{{"X-Token", "sk-1\r\nX-Injected: yes"},
                                      {"X-Token", "sk-1\nX-Injected: yes"},
                                      {"X-Token", std::string("sk-1\0X-Injected: yes", 20)},
                                      {"X-Token\r\nX-Injected", "yes"}};
    for (const Header& header : refused) {
        Request request = guarded(listener.url());
        request.headers = {{"X-Fine", "1"}, header};
        const auto answer = client.fetch(std::move(request));
        ASSERT_FALSE(answer) << header.name;
        EXPECT_THAT(answer.error(), HasSubstr("X-Token"));
        EXPECT_THAT(answer.error(), Not(HasSubstr("sk-1")));
    }
    EXPECT_EQ(listener.connections(), 0);

    // The same listener takes a sound request: what it saw before was nothing at all.
    Request sound = guarded(listener.url("/p"));
    sound.method = "POST";
    sound.body = "{}";
    sound.headers = {{"X-Fine", "1"}, {"X-Empty", ""}};
    MV_ASSERT_OK_AND_ASSIGN(const Answer answer, client.fetch(std::move(sound)));
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(listener.connections(), 1);
    const std::string seen = listener.received();
    EXPECT_TRUE(seen.starts_with("POST /p HTTP/1.1\r\n")) << seen;
    EXPECT_THAT(seen, HasSubstr("\r\nX-Fine: 1\r\nX-Empty:\r\n"));
    EXPECT_THAT(seen, Not(HasSubstr("Injected")));
    EXPECT_THAT(seen, Not(HasSubstr("Expect")));
}

TEST_F(HttpRequest, LoopbackNeverGoesThroughAProxy) {
    std::string dead;
    {
        LocalServer gone([](httplib::Server&) {});
        dead = gone.url("");
    }
    ScopedEnv http_proxy("http_proxy", dead), upper("HTTP_PROXY", dead), all("ALL_PROXY", dead),
        all_lower("all_proxy", dead), https("https_proxy", dead);
    const auto routes = [](httplib::Server& server) {
        server.Get("/who", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("direct", "text/plain");
        });
    };
    LocalServer v4(routes), other_v4(routes, "127.0.0.2"), v6(routes, "::1");
    Client client;
    std::vector<std::string> urls{v4.url("/who"), "http://localhost:" + std::to_string(v4.port()) + "/who"};
    if (other_v4.port() > 0) urls.push_back(other_v4.url("/who"));
    if (v6.port() > 0) urls.push_back(v6.url("/who"));
    for (const std::string& url : urls) {
        const auto answer = client.fetch(guarded(url));
        MV_ASSERT_OK(answer) << url;
        EXPECT_EQ(answer->body.bytes, "direct") << url;
    }
    EXPECT_EQ(urls.size(), 4u) << "127.0.0.2 or ::1 could not be listened on";

    // Other hosts still go through the environment's proxy, except those of the user's no_proxy.
    std::mutex mutex;
    std::vector<std::string> proxied;
    LocalServer proxy([&](httplib::Server& server) {
        server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            proxied.push_back(request.target);
            response.set_content("proxied", "text/plain");
        });
    });
    ScopedEnv live("http_proxy", proxy.url(""));
    Client through;
    MV_ASSERT_OK_AND_ASSIGN(const Answer answer, through.fetch(guarded("http://peer.invalid/x")));
    EXPECT_EQ(answer.body.bytes, "proxied");
    ScopedEnv kept("no_proxy", "peer.invalid");
    EXPECT_FALSE(through.fetch(guarded("http://peer.invalid/y")));
    std::lock_guard lock(mutex);
    EXPECT_EQ(proxied, std::vector<std::string>{"http://peer.invalid/x"});
}

TEST_F(HttpRequest, RedirectsOnlyToHttpAndUpToTheirMaximum) {
    LocalServer server([](httplib::Server& s) {
        s.Get("/ftp", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("ftp://127.0.0.1/x"); });
        s.Get("/file", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("file:///etc/passwd"); });
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& q, httplib::Response& r) {
            const int left = std::stoi(q.matches[1]);
            if (left == 0)
                r.set_content("arrived", "text/plain");
            else
                r.set_redirect("/hop/" + std::to_string(left - 1));
        });
    });
    Client client;
    const auto follow = [&](const std::string& path, int most) {
        Request request = guarded(server.url(path));
        request.max_redirects = most;
        return client.fetch(std::move(request));
    };
    for (const char* path : {"/ftp", "/file"}) {
        const auto answer = follow(path, 10);
        ASSERT_FALSE(answer) << path;
        EXPECT_THAT(answer.error(), HasSubstr(std::string(path + 1))) << answer.error();
    }
    MV_ASSERT_OK_AND_ASSIGN(const Answer ten, follow("/hop/10", 10));
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.body.bytes, "arrived");
    // The head is the final answer's, not a redirect's.
    EXPECT_TRUE(ten.head.starts_with("HTTP/1.1 200 OK\r\n")) << ten.head;
    EXPECT_EQ(header_value(ten.head, "Location"), std::nullopt);
    const auto eleven = follow("/hop/11", 10);
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error(), "Maximum (10) redirects followed");

    // Without redirects a redirect is the answer.
    MV_ASSERT_OK_AND_ASSIGN(const Answer moved, follow("/ftp", 0));
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(header_value(moved.head, "Location"), "ftp://127.0.0.1/x");
}

TEST_F(HttpRequest, FailureTextsAreLibcurlsWithoutUserPartOrQuery) {
    std::string closed;
    {
        LocalServer gone([](httplib::Server&) {});
        closed = "127.0.0.1:" + std::to_string(gone.port());
    }
    Client client;
    const auto refused = client.fetch(guarded("http://alice:hunter22@" + closed + "/v1/models?key=t0ps3cret"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("Failed to connect to 127.0.0.1 port"));
    for (const char* secret : {"alice", "hunter22", "t0ps3cret", "key="})
        EXPECT_THAT(refused.error(), Not(HasSubstr(secret)));

    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
        const auto other = client.fetch(guarded(url));
        ASSERT_FALSE(other) << url;
        EXPECT_THAT(other.error(), HasSubstr("not supported")) << other.error();
    }
}

using HttpLimits = HttpTest;

TEST_F(HttpLimits, AHeadHeldPastItsLimitOrDeadline) {
    // One listener that never answers, one that stops in the middle of its head.
    RawListener silent([](int fd, RawListener& self) {
        self.read_head(fd);
        self.hold();
    });
    RawListener halfway([](int fd, RawListener& self) {
        self.read_head(fd);
        RawListener::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n");
        self.hold();
    });
    Client client;
    for (RawListener* listener : {&silent, &halfway}) {
        Request request = guarded(listener->url());
        request.head_limit = 300ms;
        const auto answer = client.open(std::move(request));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "The response head did not arrive within 300 ms");

        Request timed = guarded(listener->url());
        const auto deadline = std::chrono::steady_clock::now() + 300ms;
        timed.deadline = deadline;
        const auto late = client.open(std::move(timed));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), "The request ran out of time");
        // By the caller's own clock: the end is the deadline's, never a moment early.
        EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    }
}

TEST_F(HttpLimits, AStalledBodyEndsAtItsIdleOrWholeLimitOrDeadline) {
    RawListener stalled([](int fd, RawListener& self) {
        self.read_head(fd);
        RawListener::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst\n");
        self.hold();
    });
    Client client;
    Request idle = guarded(stalled.url());
    idle.idle_limit = 300ms;
    MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(std::move(idle)));
    std::vector<std::string> lines;
    const Status read = reply.read_lines([&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "The response stalled: no data for 300 ms");
    EXPECT_EQ(lines, std::vector<std::string>{"first"});

    Request whole{.url = stalled.url()};
    whole.whole_limit = 300ms;
    const auto answer = Client().fetch(std::move(whole));
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error(), HasSubstr("timed out"));

    Request timed = guarded(stalled.url());
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    timed.deadline = deadline;
    const auto late = Client().fetch(std::move(timed));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "The request ran out of time");
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST_F(HttpLimits, TheStopFlagOrCheckEndsAStalledCallAndTheThreadIsJoined) {
    Count asked;
    auto listener = std::make_unique<RawListener>([&](int fd, RawListener& self) {
        const std::string head = self.read_head(fd);
        asked.raise();
        if (head.starts_with("GET /body "))
            RawListener::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\ndata: one\n");
        self.hold();
    });
    Client client;
    // Stalled in the body, then stalled before the head; by the flag, then by the check.
    for (const auto& [path, by_check] :
         {std::pair<std::string, bool>{"/body", false}, {"/head", false}, {"/body", true}, {"/head", true}}) {
        SCOPED_TRACE(path + (by_check ? " by the check" : " by the flag"));
        std::atomic<bool> stop{false};
        Count got_line, ended;
        Status outcome;
        std::vector<std::string> lines;
        std::thread reader([&] {
            Request request{.url = listener->url(path)};
            if (by_check)
                request.stop_when = [&] { return stop.load(); };
            else
                request.stop = &stop;
            auto reply = client.open(std::move(request));
            if (reply) {
                outcome = reply->read_lines([&](std::string_view line) {
                    lines.emplace_back(line);
                    got_line.raise();
                    return true;
                });
            } else {
                outcome = std::move(reply).take_error();
            }
            ended.raise();
        });
        // The heads asked so far count every round's.
        const bool waiting = path == "/body" ? got_line.wait_for(1) : asked.wait_for(by_check ? 4 : 2);
        stop = true;
        const bool finished = ended.wait_for(1);
        if (!finished) listener.reset();  // the hang guard: shut sockets end any read
        reader.join();
        ASSERT_TRUE(waiting) << path;
        ASSERT_TRUE(finished) << path;
        ASSERT_FALSE(outcome) << path;
        EXPECT_EQ(outcome.error(), "The request was stopped") << path;
        EXPECT_EQ(lines, path == "/body" ? std::vector<std::string>{"data: one"} : std::vector<std::string>{});
    }
}

using HttpBody = HttpTest;

TEST_F(HttpBody, TheHeadComesBeforeTheFirstBodyByte) {
    Count body_wanted;
    const std::string head = "HTTP/1.1 201 Created\r\nX-Kind: late\r\nContent-Length: 5\r\n\r\n";
    RawListener listener([&](int fd, RawListener& self) {
        self.read_head(fd);
        RawListener::send_text(fd, head);
        if (body_wanted.wait_for(1)) RawListener::send_text(fd, "hello");
    });
    Client client;
    MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(guarded(listener.url())));
    EXPECT_EQ(reply.status(), 201);
    EXPECT_EQ(reply.head(), head);
    EXPECT_EQ(reply.header("x-kind"), "late");
    body_wanted.raise();
    MV_ASSERT_OK_AND_ASSIGN(const Body body, reply.read_whole());
    EXPECT_EQ(body.bytes, "hello");
    EXPECT_FALSE(body.cut);
    const Status again = reply.read_lines([](std::string_view) { return true; });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The response body was read already");
}

TEST_F(HttpBody, ALineSplitOverThreeWritesComesWhole) {
    // "é" is "\xc3\xa9": one split falls inside it, another between "\r" and "\n".
    const std::string body = "data: caf\xc3\xa9 au lait\r\nsecond line\n\nlast without end";
    const std::size_t inside = body.find('\xa9'), crlf = body.find("\r\n") + 1;
    const std::vector<std::pair<std::size_t, std::size_t>> splits{
        {inside, crlf}, {3, inside}, {crlf, crlf + 1}, {body.size() - 5, body.size() - 1}};
    for (const auto& [first, second] : splits) {
        RawListener listener([&, first = first, second = second](int fd, RawListener& self) {
            self.read_head(fd);
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            RawListener::send_text(fd,
                                   "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            // Paced so that each piece is a read of its own.
            for (const std::string_view piece :
                 {std::string_view(body).substr(0, first), std::string_view(body).substr(first, second - first),
                  std::string_view(body).substr(second)}) {
                RawListener::send_text(fd, piece);
                std::this_thread::sleep_for(30ms);
            }
        });
        Client client;
        MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(guarded(listener.url())));
        std::vector<std::string> lines;
        MV_ASSERT_OK(reply.read_lines([&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        }));
        EXPECT_EQ(lines, (std::vector<std::string>{"data: caf\xc3\xa9 au lait", "second line", "", "last without end"}))
            << first << " " << second;
    }
}

TEST_F(HttpBody, TheLineReaderEndsEarlyCapsLinesAndPassesOnItsException) {
    const std::string sixteen = "0123456789abcdef";
    LocalServer server([&](httplib::Server& s) {
        s.Get("/endless-lines",
              [](const httplib::Request&, httplib::Response& r) { serve_repeated(r, "line\n", std::size_t{1} << 40); });
        s.Get("/endless-line", [](const httplib::Request&, httplib::Response& r) {
            serve_repeated(r, std::string(64 * 1024, 'x'), std::size_t{1} << 40);
        });
        s.Get("/at-cap", [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(sixteen + "\n" + sixteen + "\r\n" + sixteen, "text/plain");
        });
        s.Get("/over-cap", [&](const httplib::Request&, httplib::Response& r) {
            r.set_content(sixteen + "\n" + sixteen + "g\n", "text/plain");
        });
    });
    Client client;
    const auto read = [&](const std::string& path, std::size_t cap, int most, std::vector<std::string>& lines) {
        Request request = guarded(server.url(path));
        request.line_cap = cap;
        auto reply = client.open(std::move(request));
        if (!reply) return Status(std::move(reply).take_error());
        return reply->read_lines([&](std::string_view line) {
            lines.emplace_back(line);
            return static_cast<int>(lines.size()) < most;
        });
    };
    std::vector<std::string> lines;
    MV_ASSERT_OK(read("/endless-lines", 16, 3, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"line", "line", "line"}));

    lines.clear();
    MV_ASSERT_OK(read("/at-cap", 16, 100, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{sixteen, sixteen, sixteen}));

    lines.clear();
    Status over = read("/over-cap", 16, 100, lines);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "A line of the response is longer than 16 bytes");
    EXPECT_EQ(lines, std::vector<std::string>{sixteen});

    // A line without end is refused at its cap, the memory for it no larger.
    const std::size_t before = peak_memory();
    lines.clear();
    over = read("/endless-line", 4 * kMiB, 100, lines);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "A line of the response is longer than 4194304 bytes");
    EXPECT_LT(peak_memory() - before, 64 * kMiB);

    // The reader's exception reaches the caller, and the client serves the next request.
    {
        MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(guarded(server.url("/endless-lines"))));
        EXPECT_THROW((void)reply.read_lines([](std::string_view) -> bool { throw std::runtime_error("reader"); }),
                     std::runtime_error);
    }
    lines.clear();
    MV_ASSERT_OK(read("/at-cap", 16, 100, lines));
    EXPECT_EQ(lines.size(), 3u);
}

// A reader that gathers lines is told each time it has every line that came: the second half of
// this body is sent only once the reader was told of the first, so a missed call hangs the read.
TEST_F(HttpBody, TheLineReaderIsToldWhenItCaughtUpBeforeEachWait) {
    Count caught_up_after_two;
    RawListener listener([&](int fd, RawListener& self) {
        self.read_head(fd);
        RawListener::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\na\nb\n");
        if (caught_up_after_two.wait_for(1)) RawListener::send_text(fd, "c\nd\n");
    });
    Client client;
    {
        MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(guarded(listener.url())));
        std::vector<std::string> lines;
        std::vector<std::size_t> seen_at_calls;
        MV_ASSERT_OK(reply.read_lines(
            [&](std::string_view line) {
                lines.emplace_back(line);
                return true;
            },
            [&] {
                if (seen_at_calls.empty() || seen_at_calls.back() != lines.size())
                    seen_at_calls.push_back(lines.size());
                if (lines.size() == 2) caught_up_after_two.raise();
                return true;
            }));
        EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d"}));
        ASSERT_FALSE(seen_at_calls.empty());
        EXPECT_EQ(std::count(seen_at_calls.begin(), seen_at_calls.end(), 2u), 1);
    }

    // Its false ends the read with success (an endless body: only that ends it); its exception
    // reaches the caller; the client goes on.
    LocalServer server([&](httplib::Server& s) {
        s.Get("/endless-lines",
              [](const httplib::Request&, httplib::Response& r) { serve_repeated(r, "line\n", std::size_t{1} << 40); });
        s.Get("/short", [](const httplib::Request&, httplib::Response& r) { r.set_content("x\ny", "text/plain"); });
    });
    Client endless;
    for (const bool throws : {false, true}) {
        MV_ASSERT_OK_AND_ASSIGN(Reply reply, endless.open(guarded(server.url("/endless-lines"))));
        std::size_t lines = 0;
        const auto on_line = [&](std::string_view) { return ++lines > 0; };
        const auto caught_up = [&]() -> bool {
            if (throws) throw std::runtime_error("reader");
            return lines == 0;
        };
        if (throws) {
            EXPECT_THROW((void)reply.read_lines(on_line, caught_up), std::runtime_error);
        } else {
            MV_EXPECT_OK(reply.read_lines(on_line, caught_up));
            EXPECT_GT(lines, 0u);
        }
    }
    MV_ASSERT_OK_AND_ASSIGN(Reply reply, endless.open(guarded(server.url("/short"))));
    std::vector<std::string> lines;
    MV_ASSERT_OK(reply.read_lines(
        [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        },
        [] { return true; }));
    EXPECT_EQ(lines, (std::vector<std::string>{"x", "y"}));
}

TEST_F(HttpBody, ABodyOverItsCapFailsOrIsCutWithFlatMemory) {
    auto sent = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t endless = std::size_t{1} << 40;
    LocalServer server([&](httplib::Server& s) {
        s.Get("/endless", [&](const httplib::Request&, httplib::Response& r) {
            serve_repeated(r, std::string(64 * 1024, 'x'), endless, sent);
        });
        s.Get("/exact", [](const httplib::Request&, httplib::Response& r) {
            r.set_content(std::string(kMiB, 'y'), "text/plain");
        });
        s.Get("/lines", [](const httplib::Request&, httplib::Response& r) {
            serve_repeated(r, std::string(1023, 'z') + "\n", 128 * kMiB);
        });
    });
    Client client;
    const std::size_t before = peak_memory();
    const auto capped = [&](const std::string& path, OverCap mode) {
        Request request = guarded(server.url(path));
        request.body_cap = kMiB;
        request.over_cap = mode;
        return client.fetch(std::move(request));
    };
    const auto failed = capped("/endless", OverCap::Fail);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The response body is larger than 1048576 bytes");

    MV_ASSERT_OK_AND_ASSIGN(const Answer cut, capped("/endless", OverCap::Cut));
    EXPECT_EQ(cut.status, 200);
    EXPECT_TRUE(cut.body.cut);
    EXPECT_EQ(cut.body.bytes, std::string(kMiB, 'x'));

    MV_ASSERT_OK_AND_ASSIGN(const Answer exact, capped("/exact", OverCap::Cut));
    EXPECT_FALSE(exact.body.cut);
    EXPECT_EQ(exact.body.bytes.size(), kMiB);

    // 128 MiB of lines pass through without being held.
    MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(guarded(server.url("/lines"))));
    std::size_t count = 0, bytes = 0, peak = before;
    MV_ASSERT_OK(reply.read_lines([&](std::string_view line) {
        if (++count % 1024 == 0) peak = std::max(peak, peak_memory());
        bytes += line.size();
        return true;
    }));
    EXPECT_EQ(count, 128 * kMiB / 1024);
    EXPECT_EQ(bytes, count * 1023);

    EXPECT_LT(std::max(peak, peak_memory()) - before, 64 * kMiB);
    // The endless bodies ended soon after the cap, not at the server's end.
    EXPECT_LT(sent->load(), 256 * kMiB);
}

// A gigabyte from a megabyte: curl decodes it faster than it may hold it while the reader
// has not chosen yet, and each read gives its own answer, never curl's "Out of memory".
TEST_F(HttpBody, ACompressedBombGetsEachReadsOwnAnswer) {
    const std::string bomb = morvellan_test::gzip_bomb(1024, 'b');
    ASSERT_LT(bomb.size(), 2 * kMiB);
    LocalServer server([&](httplib::Server& s) {
        s.Get("/bomb", [&](const httplib::Request&, httplib::Response& r) {
            r.set_header("Content-Encoding", "gzip");
            r.set_content(bomb, "text/plain");
        });
    });
    struct Case {
        OverCap over_cap;
        std::size_t body_cap;
        bool lines;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {OverCap::Cut, 300000, false, "cut 300000"},
        {OverCap::Cut, kMiB, false, "cut 1048576"},
        {OverCap::Fail, kMiB, false, "err The response body is larger than 1048576 bytes"},
        {OverCap::Fail, 64 * kMiB, false, "err The response body is larger than 67108864 bytes"},
        {OverCap::Fail, 64 * kMiB, true, "err The response body came faster than it could be held before it was read"},
    };
    for (const Case& c : cases) {
        Client client;
        Request request = guarded(server.url("/bomb"));
        request.decode_content = true;
        request.body_cap = c.body_cap;
        request.over_cap = c.over_cap;
        std::string outcome;
        if (auto reply = client.open(std::move(request)); !reply) {
            outcome = "open failed: " + reply.error();
        } else if (c.lines) {
            std::size_t lines = 0;
            const Status read = reply->read_lines([&](std::string_view) { return ++lines, true; });
            outcome = read ? "ok " + std::to_string(lines) + " lines" : "err " + read.error();
        } else if (auto body = reply->read_whole(); !body) {
            outcome = "err " + body.error();
        } else {
            const bool same = body->bytes == std::string(body->bytes.size(), 'b');
            outcome = std::string(body->cut ? "cut " : "whole ") + std::to_string(body->bytes.size()) +
                      (same ? "" : " (other bytes)");
        }
        // Lines read before curl outgrew its hold meet the line cap instead.
        if (c.lines && outcome == "err A line of the response is longer than 67108864 bytes") continue;
        EXPECT_EQ(outcome, c.outcome) << c.body_cap;
    }
}

TEST_F(HttpBody, AnErrorStatusWithItsBodyIsAnAnswer) {
    std::string posted;
    LocalServer server([&](httplib::Server& s) {
        s.Post("/fail", [&](const httplib::Request& q, httplib::Response& r) {
            posted = q.body;
            r.status = 500;
            r.set_content("overloaded", "text/plain");
        });
        s.Delete("/gone", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    });
    Client client;
    Request post = guarded(server.url("/fail"));
    post.method = "POST";
    post.body = R"({"a":1})";
    MV_ASSERT_OK_AND_ASSIGN(const Answer answer, client.fetch(std::move(post)));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.bytes, "overloaded");
    EXPECT_EQ(header_value(answer.head, "Content-Type"), "text/plain");
    EXPECT_EQ(posted, R"({"a":1})");

    Request gone = guarded(server.url("/gone"));
    gone.method = "DELETE";
    MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(std::move(gone)));
    EXPECT_EQ(reply.status(), 404);
    std::vector<std::string> lines;
    MV_ASSERT_OK(reply.read_lines([&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    }));
    EXPECT_TRUE(lines.empty());
}

using HttpClient = HttpTest;

TEST_F(HttpClient, TwoThreadsUseOneClientInTurnOverOneConnection) {
    LocalServer server([](httplib::Server& s) {
        s.set_keep_alive_max_count(100);
        s.Get("/port", [](const httplib::Request& q, httplib::Response& r) {
            r.set_content(std::to_string(q.remote_port), "text/plain");
        });
    });
    Client client;
    constexpr int kRounds = 5;
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;
    std::vector<std::string> ports;
    std::vector<std::string> errors;
    const auto worker = [&](int side) {
        for (int round = 0; round < kRounds; ++round) {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 30s, [&] { return turn == 2 * round + side; })) return;
            lock.unlock();
            auto answer = client.fetch(guarded(server.url("/port")));
            lock.lock();
            if (answer)
                ports.push_back(answer->body.bytes);
            else
                errors.push_back(answer.error());
            ++turn;
            changed.notify_all();
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(ports.size(), 2u * kRounds);
    for (const std::string& port : ports) EXPECT_EQ(port, ports.front());
}

TEST_F(HttpClient, ASecondCallWhileAReplyLivesIsRefused) {
    Count finish;
    RawListener listener([&](int fd, RawListener& self) {
        self.read_head(fd);
        RawListener::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        if (finish.wait_for(1)) RawListener::send_text(fd, "hello");
    });
    LocalServer other([](httplib::Server& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("other", "text/plain"); });
    });
    Client client;
    {
        MV_ASSERT_OK_AND_ASSIGN(Reply reply, client.open(guarded(listener.url())));
        std::optional<Result<Answer>> second;
        std::thread caller([&] { second = client.fetch(guarded(other.url())); });
        caller.join();
        ASSERT_FALSE(*second);
        EXPECT_EQ(second->error(), "The HTTP client is busy with another request");
        finish.raise();
        MV_ASSERT_OK_AND_ASSIGN(const Body body, reply.read_whole());
        EXPECT_EQ(body.bytes, "hello");
    }
    MV_ASSERT_OK_AND_ASSIGN(const Answer after, client.fetch(guarded(other.url())));
    EXPECT_EQ(after.body.bytes, "other");
}

}  // namespace
}  // namespace morvellan_server::system::http
