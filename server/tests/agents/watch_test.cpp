#include "agents/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/create.h"
#include "support/count.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/fs/atomic_write.h"
#include "system/helpers.h"

namespace morvellan_server::agents {
namespace {

namespace fs = std::filesystem;
using morvellan_test::Count;

// What the subscriber was handed, notice by notice.
class Notices {
public:
    void take(const AgentList& list) {
        {
            std::lock_guard lock(mutex_);
            lists_.push_back(list);
        }
        count_.raise();
    }
    bool wait_for(int count) { return count_.wait_for(count); }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return lists_.size();
    }
    AgentList at(std::size_t i) const {
        std::lock_guard lock(mutex_);
        return lists_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<AgentList> lists_;
    Count count_;
};

std::string instructions_of(const AgentList& list, const std::string& name) {
    for (const CustomAgent& agent : *list)
        if (agent.name == name) return agent.instructions;
    return "<absent>";
}

class CustomAgentsWatch : public ::testing::Test {
protected:
    const fs::path config = morvellan_test::test_dir() / "config";
    const fs::path folder = config / "agents";
    Count reloads;
    Count ended;
    Notices notices;
    std::shared_ptr<AgentRegistry> registry;
    int sentinels = 0;
    int expected_ends = 1;  // the watch threads the test starts

    WatchSettle settle() {
        WatchSettle settle;
        settle.reloaded = [this] { reloads.raise(); };
        settle.ended = [this] { ended.raise(); };
        return settle;
    }
    void start(WatchSettle settle) {
        registry = watch_agents_folder(config, std::move(settle));
        set_change_subscriber(*registry, [this](AgentList list) { notices.take(list); });
    }
    void TearDown() override {
        registry.reset();
        EXPECT_TRUE(ended.wait_for(expected_ends));
    }

    // Saved whole, so that no reload can see the file half written.
    void save(const std::string& name, const std::string& text) {
        MV_ASSERT_OK(system::fs::write_file_atomic(folder / (name + ".md"), text));
    }
    // A change of its own after everything before it: once its notice arrives, every notice the
    // earlier changes caused has arrived too. True when it came as notice number `expected`.
    bool settled_at(std::size_t expected) {
        const std::string name = "zz-sentinel-" + std::to_string(++sentinels);
        save(name, "sentinel");
        if (!notices.wait_for(static_cast<int>(expected))) return false;
        return notices.size() == expected && instructions_of(notices.at(expected - 1), name) == "sentinel";
    }
};

TEST_F(CustomAgentsWatch, StartReadsTheFolderAndMakesItWithItsParents) {
    morvellan_test::write_file(folder / "reviewer.md", "Review.");
    start(settle());
    EXPECT_EQ(instructions_of(current_agents(*registry), "reviewer"), "Review.");
    const fs::path deeper = config / "new" / "base";
    auto fresh = watch_agents_folder(deeper, settle());
    EXPECT_TRUE(fs::is_directory(deeper / "agents"));
    EXPECT_TRUE(current_agents(*fresh)->empty());
    fresh.reset();
    EXPECT_TRUE(ended.wait_for(1));
    expected_ends = 2;
}

// Ten saves while the burst is held open: the list is read once, after the last.
TEST_F(CustomAgentsWatch, TenSavesInOneBurstGiveOneNotice) {
    Count burst;  // raised once the ten saves are done
    Count held;
    WatchSettle s = settle();
    s.hold = [&] {
        held.raise();
        burst.wait_for(1);
    };
    start(std::move(s));
    for (int i = 1; i <= 10; ++i) {
        // Rewritten in place, as many editors do: the file is empty for a moment each time.
        morvellan_test::write_file(folder / "reviewer.md", "Version " + std::to_string(i));
        if (i == 1) {
            ASSERT_TRUE(held.wait_for(1));
        }
    }
    burst.raise();
    ASSERT_TRUE(notices.wait_for(1));
    EXPECT_EQ(instructions_of(notices.at(0), "reviewer"), "Version 10");
    EXPECT_TRUE(settled_at(2));
}

// A touch is a change to the watcher: the list is read again, but an equal list tells no one.
TEST_F(CustomAgentsWatch, ATouchReloadsWithoutANotice) {
    morvellan_test::write_file(folder / "reviewer.md", "Review.");
    start(settle());
    const AgentList before = current_agents(*registry);
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "reviewer.md").c_str(), nullptr, 0), 0);
    ASSERT_TRUE(reloads.wait_for(1));
    EXPECT_EQ(notices.size(), 0u);
    EXPECT_EQ(current_agents(*registry), before);
    EXPECT_TRUE(settled_at(1));
}

TEST_F(CustomAgentsWatch, ASaveThroughATemporaryAndARenameGivesOneNotice) {
    start(settle());
    morvellan_test::write_file(folder / "reviewer.md.tmp", "Review.");
    fs::rename(folder / "reviewer.md.tmp", folder / "reviewer.md");
    ASSERT_TRUE(notices.wait_for(1));
    EXPECT_EQ(instructions_of(notices.at(0), "reviewer"), "Review.");
    EXPECT_TRUE(settled_at(2));
}

TEST_F(CustomAgentsWatch, ACreatedAgentReachesTheList) {
    start(settle());
    MV_ASSERT_OK(create_agent_file(*registry, "reviewer"));
    ASSERT_TRUE(notices.wait_for(1));
    EXPECT_EQ(instructions_of(notices.at(0), "reviewer"), "\nInstructions for the reviewer agent.\n");
    EXPECT_EQ(current_agents(*registry), notices.at(0));
}

// The list follows a file that stops being UTF-8 and is mended.
TEST_F(CustomAgentsWatch, AFileThatIsNotUtf8AndThenMended) {
    save("reviewer", "Fine.");
    start(settle());
    save("reviewer", "Bad \xFF\xFE bytes.");
    ASSERT_TRUE(notices.wait_for(1));
    EXPECT_EQ(instructions_of(notices.at(0), "reviewer"), "<absent>");
    EXPECT_EQ(instructions_of(current_agents(*registry), "reviewer"), "<absent>");
    save("reviewer", "Mended.");
    ASSERT_TRUE(notices.wait_for(2));
    EXPECT_EQ(instructions_of(notices.at(1), "reviewer"), "Mended.");
    EXPECT_EQ(instructions_of(current_agents(*registry), "reviewer"), "Mended.");
}

TEST_F(CustomAgentsWatch, DroppingTheRegistryEndsTheThread) {
    start(settle());
    std::weak_ptr<AgentRegistry> weak = registry;
    registry.reset();
    EXPECT_TRUE(weak.expired());
    ASSERT_TRUE(ended.wait_for(1));
}

// The reload holds the last reference when everyone else lets go: the watch then goes on its own
// thread, which must end rather than wait for itself.
TEST_F(CustomAgentsWatch, TheLastReferenceLetGoOnTheWatchThread) {
    start(settle());
    Count let_go;
    Count inside;
    set_change_subscriber(*registry, [&](AgentList) {
        inside.raise();
        let_go.wait_for(1);
    });
    save("reviewer", "Review.");
    ASSERT_TRUE(inside.wait_for(1));
    std::weak_ptr<AgentRegistry> weak = registry;
    registry.reset();
    EXPECT_FALSE(weak.expired());
    let_go.raise();
    ASSERT_TRUE(ended.wait_for(1));
    EXPECT_TRUE(weak.expired());
}

// As restoring a configuration does: the folder goes, and comes back with other agents.
TEST_F(CustomAgentsWatch, AFolderDeletedAndMadeAgainIsWatchedAgain) {
    save("reviewer", "Review.");
    start(settle());
    fs::remove_all(folder);
    ASSERT_TRUE(notices.wait_for(1));
    EXPECT_TRUE(notices.at(0)->empty());
    fs::create_directories(folder);
    save("writer", "Write.");
    // Made before or after the new watch: either way the next list holds it.
    ASSERT_TRUE(notices.wait_for(2));
    EXPECT_EQ(instructions_of(notices.at(1), "writer"), "Write.");
    EXPECT_EQ(instructions_of(current_agents(*registry), "writer"), "Write.");
    EXPECT_TRUE(settled_at(3));
}

TEST_F(CustomAgentsWatch, AFolderThatCannotBeWatched) {
    const auto watch = watch_folder(folder / "missing", std::weak_ptr<AgentRegistry>{}, settle());
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(),
              "Could not watch " + (folder / "missing").string() + ": No such file or directory (os error 2)");

    // A plain file where the folder goes: the list starts empty, with a warning, and no watch.
    morvellan_test::LogCapture log;
    morvellan_test::write_file(folder, "not a folder");
    registry = watch_agents_folder(config, settle());
    EXPECT_TRUE(current_agents(*registry)->empty());
    EXPECT_NE(log.text().find("[warning] morvellan_server::agents: Could not watch " + folder.string() + ": "),
              std::string::npos)
        << log.text();
    expected_ends = 0;
}

// The subscriber runs under its lock: one set meanwhile waits for it to return, and the next
// change goes to the new one alone.
TEST(CustomAgentsWatchSubscriber, ReplacedWhileOneRunsWaits) {
    const fs::path folder = morvellan_test::test_dir() / "agents";
    fs::create_directories(folder);
    AgentRegistry registry(folder);
    Count finish;
    Count running;
    std::atomic<bool> calling = false;
    std::atomic<bool> replaced = false;
    std::atomic<bool> replaced_while_running = false;
    Count first_calls;
    Count second_calls;
    set_change_subscriber(registry, [&](AgentList) {
        first_calls.raise();
        running.raise();
        finish.wait_for(1);
        replaced_while_running = replaced.load();
    });
    morvellan_test::write_file(folder / "a.md", "A");
    std::thread reload([&] { reload_agents_folder(registry); });
    ASSERT_TRUE(running.wait_for(1));
    std::thread replace([&] {
        calling = true;
        set_change_subscriber(registry, [&](AgentList) { second_calls.raise(); });
        replaced = true;
    });
    while (!calling) std::this_thread::yield();
    for (int i = 0; i < 1000 && !replaced; ++i) std::this_thread::yield();
    finish.raise();
    reload.join();
    replace.join();
    EXPECT_FALSE(replaced_while_running);
    morvellan_test::write_file(folder / "b.md", "B");
    reload_agents_folder(registry);
    EXPECT_TRUE(second_calls.wait_for(1));
    EXPECT_FALSE(first_calls.wait_for(2, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace morvellan_server::agents
