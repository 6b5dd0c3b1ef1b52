// Many threads on one store, as command workers, output readers and the scheduler use it: every
// change lands once, and readers only ever see committed states.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "harness/tools/computer_use_switch/computer_use_switch.h"
#include "persistence/store/settings_changes.h"
#include "persistence/store/store.h"
#include "persistence/store/store_fixture.h"
#include "provider/probe/configured_paths.h"

namespace morvellan_server::persistence::store {
namespace {

using morvellan_test::chat;
using morvellan_test::chat_message;

class StoreConcurrency : public morvellan_test::StoreTest {};

TEST_F(StoreConcurrency, ChangesFromManyThreadsAllLand) {
    open();
    constexpr int kWriters = 4, kChanges = 40;
    std::vector<types::Thread> chats;
    for (int w = 0; w < kWriters; ++w) chats.push_back(chat("c" + std::to_string(w)));
    ASSERT_TRUE(store().insert_threads(chats));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string id = "c" + std::to_string(w);
            for (int i = 0; i < kChanges; ++i) {
                const std::string mid = id + "-" + std::to_string(i);
                if (!store().update_thread(id,
                                           [&](types::Thread& t) { t.messages.push_back(chat_message(mid, "x")); })) {
                    ++failures;
                }
                if (i % 10 == 0 && !store().set_app_state("last_thread_id", id)) ++failures;
                if (i % 13 == 0 && !store().create_folder({id + "-f" + std::to_string(i), "p1", "F"})) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            const auto added = store().update_settings(store::settings_changes::add_project(
                {"p" + std::to_string(i), "P", "/src/" + std::to_string(i)}, true));
            if (!added) ++failures;
        }
    });
    threads.emplace_back([&] {
        // A message count only grows, and every snapshot is a whole committed state.
        std::vector<std::size_t> seen(kWriters, 0);
        while (!done.load()) {
            for (const auto& t : store().snapshot_threads()) {
                const std::size_t w = static_cast<std::size_t>(t.id[1] - '0');
                if (t.messages.size() < seen[w]) ++failures;
                seen[w] = t.messages.size();
            }
            (void)store().find_thread("c0");
            (void)store().get_app_state("last_thread_id");
            (void)store().read_settings();
            (void)morvellan_server::provider::probe::configured_path(types::AgentKind::Claude);
            (void)morvellan_server::harness::tools::computer_use_switch::computer_use_enabled();
        }
    });
    for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
    done = true;
    threads.back().join();

    EXPECT_EQ(failures.load(), 0);
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(store().find_thread("c" + std::to_string(w))->messages.size(), static_cast<std::size_t>(kChanges));
    }
    EXPECT_EQ(store().read_settings().projects.size(), 20u);
    const auto memory = store().snapshot_threads();
    const auto folders = store().list_folders();
    open();
    EXPECT_EQ(store().snapshot_threads(), memory);
    EXPECT_EQ(store().list_folders().size(), folders.size());
}

}  // namespace
}  // namespace morvellan_server::persistence::store
