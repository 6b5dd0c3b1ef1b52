// A child process (this test program, re-run on the child test below) writes chat changes in a
// loop and reports each one that the store returned as committed; the parent kills it with SIGKILL
// at a random moment and reopens. The database must always open, pass its integrity check and hold
// every reported change.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "support/reporting_child.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence::store {
namespace {

using morvellan_test::chat;
using morvellan_test::chat_message;
using morvellan_test::report;

constexpr const char* kChildData = "MORVELLAN_CRASH_CHILD_DATA";
constexpr const char* kChatId = "crash";

// The child: appends a message (and edits the one before it) in one change, now and then adds a
// chat and deletes an older one. Runs until killed, at most ten seconds.
TEST(StoreCrashChild, WritesUntilKilled) {
    const char* folder = std::getenv(kChildData);
    if (folder == nullptr) GTEST_SKIP() << "only run by the crash test";
    auto opened = store::open_store(folder);
    if (!opened) std::_Exit(3);
    store::Store& st = **opened;
    if (!st.find_thread(kChatId)) {
        if (!st.insert_threads({chat(kChatId)})) std::_Exit(3);
        report(std::string("c ") + kChatId);
    }
    std::size_t next = st.find_thread(kChatId)->messages.size();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> added;
    while (std::chrono::steady_clock::now() < end) {
        const std::string id = "m" + std::to_string(next);
        const morvellan_server::Status s = st.update_thread(kChatId, [&](types::Thread& t) {
            if (!t.messages.empty()) t.messages.edit_back().text = "edited";
            t.messages.push_back(chat_message(id, std::string(200 + next % 300, 'x')));
        });
        if (!s) std::_Exit(5);
        report("m " + std::to_string(next));
        if (next % 7 == 0) {
            const std::string chat_id = "n" + std::to_string(next);
            if (!st.insert_threads({chat(chat_id, 1000 + next, 3)})) std::_Exit(5);
            report("c " + chat_id);
            added.push_back(chat_id);
        }
        if (next % 11 == 0 && added.size() > 1) {
            // Announced first: a kill between the delete's commit and its report leaves it undecided.
            report("D " + added.front());
            if (!st.delete_thread(added.front())) std::_Exit(5);
            report("d " + added.front());
            added.erase(added.begin());
        }
        ++next;
    }
    std::_Exit(0);
}

class StoreCrash : public morvellan_test::StoreTest {
protected:
    morvellan_test::ReportingChild spawn() {
        return morvellan_test::start_reporting_child("StoreCrashChild.WritesUntilKilled",
                                                     {{kChildData, data().string()}},
                                                     morvellan_test::test_dir() / "child-tmp", true);
    }

    // Reads whole report lines until the deadline or the end of the pipe.
    static bool read_reports(int fd, std::string& buffer, std::chrono::steady_clock::time_point until) {
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
            if (ready <= 0) return true;
            char chunk[4096];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

TEST_F(StoreCrash, EveryReportedChangeSurvivesAKill) {
    std::random_device device;
    const unsigned seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::set<std::size_t> messages;
    std::set<std::string> chats, deleted, deleting;
    std::size_t total_reports = 0;
    for (int round = 0; round < 8; ++round) {
        morvellan_test::ReportingChild child = spawn();
        ASSERT_GT(child.pid, 0);
        std::string buffer;
        const auto start = std::chrono::steady_clock::now();
        // Odd rounds may hit the opening itself; even rounds wait until the child is writing.
        if (round % 2 == 1) {
            read_reports(child.reports, buffer,
                         start + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
        } else {
            while (buffer.empty() && std::chrono::steady_clock::now() < start + std::chrono::seconds(20)) {
                if (!read_reports(child.reports, buffer,
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(20)))
                    break;
            }
            read_reports(child.reports, buffer,
                         std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(random)));
        }
        kill(child.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended early: " << status;
        read_reports(child.reports, buffer, std::chrono::steady_clock::now());  // what it wrote before dying
        ::close(child.reports);

        std::istringstream lines(buffer);
        std::string kind, what;
        while (lines >> kind >> what) {
            ++total_reports;
            if (kind == "m") messages.insert(std::stoul(what));
            if (kind == "c") chats.insert(what);
            if (kind == "D") deleting.insert(what);
            if (kind == "d") deleted.insert(what), chats.erase(what), deleting.erase(what);
        }

        SCOPED_TRACE("round " + std::to_string(round));
        auto opened = store::open_store(data());
        MV_ASSERT_OK(opened);
        if (!chats.empty()) {
            const auto crash = (*opened)->find_thread(kChatId);
            ASSERT_TRUE(crash);
            std::map<std::string, std::string> texts;
            for (const auto& m : crash->messages) texts[m.id] = m.text;
            for (const std::size_t i : messages) {
                ASSERT_TRUE(texts.contains("m" + std::to_string(i))) << i;
                if (i > 0) {
                    EXPECT_EQ(texts["m" + std::to_string(i - 1)], "edited") << i;
                }
            }
            for (const auto& id : chats) {
                if (deleting.contains(id)) continue;  // the kill may have come after its delete
                const auto t = (*opened)->find_thread(id);
                ASSERT_TRUE(t) << id;
                if (id != kChatId) {
                    EXPECT_EQ(t->messages.size(), 3u) << id;
                }
            }
            for (const auto& id : deleted) EXPECT_FALSE((*opened)->find_thread(id)) << id;
        }
        opened->reset();
        EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
    }
    EXPECT_GT(total_reports, 0u);
}

}  // namespace
}  // namespace morvellan_server::persistence::store
