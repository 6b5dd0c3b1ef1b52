#include "provider/api/config/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "provider/api/config/folder.h"
#include "support/count.h"
#include "support/log_capture.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/secret_service_peer.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/secret_service/secret_service.h"

namespace morvellan_server::provider::api::config {
namespace {

namespace fs = std::filesystem;
using morvellan_test::LogCapture;
using morvellan_test::read_file;
using morvellan_test::ScopedEnv;
using morvellan_test::SecretServicePeer;
using morvellan_test::test_dir;
using morvellan_test::write_file;
using namespace std::chrono_literals;

// The configuration folder is set once per process; CTest runs each test in its own.
fs::path use_config_folder() {
    set_config_folder(test_dir() / "config");
    return *config_folder();
}

fs::path key_file_path() { return *config_folder() / "api-keys.json"; }

std::string account_of(const std::string& name) { return "api-provider:" + name; }

// No session bus to be found: no address, no display, an empty runtime folder.
void without_bus() {
    const fs::path runtime = test_dir() / "no-bus-runtime";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

ApiProvider provider_with(std::string id, std::optional<KeyStore> store) {
    ApiProvider p{.id = std::move(id), .name = "P", .baseUrl = "http://127.0.0.1:1"};
    p.keyStore = store;
    return p;
}

#define MV_START_PEER(peer)                                              \
    SecretServicePeer peer;                                              \
    if (!peer.skip_reason().empty()) GTEST_SKIP() << peer.skip_reason(); \
    do {                                                                 \
    } while (false)

// ---- The keyring road: a real gnome-keyring on a private bus ----

TEST(ApiKeysKeyring, StoreGoesToTheKeyringWithItsAttributesAndNothingInTheFile) {
    MV_START_PEER(peer);
    use_config_folder();
    // An older copy in the key file goes once the keyring has it.
    MV_ASSERT_OK(write_key_file("prov", std::optional<std::string_view>("old")));
    MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key("prov", "sk-keyring"));
    EXPECT_FALSE(to_file);
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:prov"), "sk-keyring");
    EXPECT_EQ(peer.attributes("dev.morvellan.ade", "api-provider:prov"),
              "account = api-provider:prov\nservice = dev.morvellan.ade\n");
    EXPECT_FALSE(fs::exists(key_file_path()));
    EXPECT_TRUE(read_key_file().empty());

    // Answered from the cache now, even with the entry gone from outside.
    ASSERT_EQ(morvellan_test::run_program("secret-tool",
                                          {"clear", "service", "dev.morvellan.ade", "account", "api-provider:prov"})
                  .code,
              0);
    EXPECT_EQ(read_key("prov"), "sk-keyring");
}

TEST(ApiKeysKeyring, ReadsEntriesMadeOutsideAndFallsBackToTheFile) {
    MV_START_PEER(peer);
    use_config_folder();
    ASSERT_TRUE(peer.store("dev.morvellan.ade", "api-provider:outside", "from-secret-tool"));
    EXPECT_EQ(read_key("outside"), "from-secret-tool");
    EXPECT_EQ(read_key("nowhere"), std::nullopt);

    // keyStore keychain with no entry: no key, though the file has one; read_key finds the file's.
    MV_ASSERT_OK(write_key_file("filed", std::optional<std::string_view>("in-file")));
    EXPECT_EQ(key_for_provider(provider_with("filed", KeyStore::Keychain)), std::nullopt);
    EXPECT_EQ(read_key("filed"), "in-file");
    ASSERT_TRUE(peer.store("dev.morvellan.ade", "api-provider:chained", "in-keyring"));
    EXPECT_EQ(key_for_provider(provider_with("chained", KeyStore::Keychain)), "in-keyring");
    EXPECT_EQ(key_for_provider(provider_with("chained", std::nullopt)), "in-keyring");  // cached now
}

TEST(ApiKeysKeyring, DeleteRemovesTheEntryAndNeverStoredLogsNothing) {
    MV_START_PEER(peer);
    use_config_folder();
    LogCapture log;
    MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key("gone", "secret-gone"));
    ASSERT_FALSE(to_file);
    delete_key("gone");
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:gone"), std::nullopt);
    EXPECT_EQ(read_key("gone"), std::nullopt);
    delete_key("never-stored");
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(fs::exists(key_file_path()));
}

// An earlier process whose keyring write was refused left the newer value in the file: it answers,
// for a provider's key, its header values and an MCP server's secrets alike.
TEST(ApiKeysKeyring, TheFileAnswersWhileItHoldsTheName) {
    MV_START_PEER(peer);
    use_config_folder();
    const std::string names[] = {"prov", "prov:headers", "mcp/srv"};
    for (const std::string& name : names) {
        ASSERT_TRUE(peer.store("dev.morvellan.ade", account_of(name), "old-" + name));
        MV_ASSERT_OK(write_key_file(name, std::optional<std::string_view>("[\"new-" + name + "\"]")));
    }
    for (const std::string& name : names) EXPECT_EQ(read_key(name), "[\"new-" + name + "\"]") << name;
    ApiProvider p = provider_with("prov", std::nullopt);
    p.headers = {{"X-Key", ""}};
    EXPECT_EQ(fill_header_values(p).headers.at(0).value, "new-prov:headers");
}

// NUL, non-ASCII and a whole mebibyte come back byte for byte, in both directions.
TEST(ApiKeysKeyring, HostileSecretsRoundTrip) {
    MV_START_PEER(peer);
    use_config_folder();
    const std::string secrets[] = {std::string("a\0b", 3), "\xC3\xA9", std::string(1 << 20, 'k') + '\0' + "end"};
    int i = 0;
    for (const std::string& secret : secrets) {
        const std::string mine = "mine-" + std::to_string(i), theirs = "theirs-" + std::to_string(i);
        ++i;
        MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key(mine, secret));
        EXPECT_FALSE(to_file);
        const auto looked_up = peer.lookup("dev.morvellan.ade", account_of(mine));
        EXPECT_TRUE(looked_up == secret) << mine << ": " << (looked_up ? looked_up->size() : 0) << " bytes";
        // secret-tool stores at most 8 KiB of its input; a larger entry is made through our own layer.
        if (secret.size() <= 8192) {
            ASSERT_TRUE(peer.store("dev.morvellan.ade", account_of(theirs), secret));
        } else {
            const std::string account = account_of(theirs);
            MV_ASSERT_OK(system::secret_service::store({"dev.morvellan.ade", account}, "big", secret));
        }
        const auto read = read_key(theirs);  // not cached: from the keyring
        EXPECT_TRUE(read == secret) << theirs << ": " << (read ? read->size() : 0) << " bytes";
    }
    EXPECT_FALSE(fs::exists(key_file_path()));
}

// ---- Roads on which the keyring refuses: the key file serves ----

void expect_file_road(const std::string& name) {
    use_config_folder();
    MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key(name, "sk-file"));
    EXPECT_TRUE(to_file);
    EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{name, "sk-file"}}));
    EXPECT_EQ(read_file(key_file_path()), "{\n  \"" + name + "\": \"sk-file\"\n}");
    EXPECT_EQ(mode_of(key_file_path()), 0600u);
    EXPECT_EQ(mode_of(*config_folder()), 0700u);
}

TEST(ApiKeysRoads, NoBus) {
    without_bus();
    expect_file_road("no-bus");
}

TEST(ApiKeysRoads, BusWithoutTheService) {
    SecretServicePeer peer(SecretServicePeer::Start::BusOnly);
    if (!peer.skip_reason().empty()) GTEST_SKIP() << peer.skip_reason();
    expect_file_road("no-service");
}

TEST(ApiKeysRoads, NoDefaultCollection) {
    SecretServicePeer peer(SecretServicePeer::Start::NoCollection);
    if (!peer.skip_reason().empty()) GTEST_SKIP() << peer.skip_reason();
    expect_file_road("no-collection");
}

TEST(ApiKeysRoads, LockedCollection) {
    MV_START_PEER(peer);
    ASSERT_TRUE(peer.lock());
    expect_file_road("locked");
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:locked"), std::nullopt);
}

// A stopped daemon costs each call its deadline, not the bus's own time-outs; the store that was
// cancelled does not land later. The hang guard is far below those time-outs.
TEST(ApiKeysRoads, StoppedDaemonCostsTheDeadline) {
    MV_START_PEER(peer);
    use_config_folder();
    ASSERT_TRUE(peer.store("dev.morvellan.ade", "api-provider:earlier", "from-an-earlier-process"));
    system::secret_service::set_call_deadline(1s);
    peer.pause();
    auto store = std::async(std::launch::async, [] { return store_key("while-stopped", "sk-stopped"); });
    ASSERT_EQ(store.wait_for(15s), std::future_status::ready);
    auto stored = store.get();
    MV_ASSERT_OK(stored);
    EXPECT_TRUE(*stored);
    auto read = std::async(std::launch::async, [] { return read_key("earlier"); });
    ASSERT_EQ(read.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(read.get(), std::nullopt);
    peer.resume();
    EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{"while-stopped", "sk-stopped"}}));
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:while-stopped"), std::nullopt);
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:earlier"), "from-an-earlier-process");
}

// The user changes a key while the daemon is stopped: the file takes it, and the keyring's old
// entry goes at the next write the keyring takes, so no later reader can be handed it.
TEST(ApiKeysRoads, AKeyChangedWhileTheDaemonIsStoppedIsTheKeyUsed) {
    MV_START_PEER(peer);
    use_config_folder();
    MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key("changed", "sk-old"));
    ASSERT_FALSE(to_file);
    system::secret_service::set_call_deadline(1s);
    peer.pause();
    auto store = std::async(std::launch::async, [] { return store_key("changed", "sk-new"); });
    ASSERT_EQ(store.wait_for(15s), std::future_status::ready);
    auto stored = store.get();
    peer.resume();
    MV_ASSERT_OK(stored);
    EXPECT_TRUE(*stored);
    EXPECT_EQ(read_key("changed"), "sk-new");
    system::secret_service::set_call_deadline(system::secret_service::kCallDeadline);
    MV_ASSERT_OK_AND_ASSIGN(to_file, store_key("other", "sk-other"));
    EXPECT_FALSE(to_file);
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:changed"), std::nullopt);
    EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{"changed", "sk-new"}}));
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:other"), "sk-other");
}

fs::path stale_file_path() { return *config_folder() / "api-keys-keyring-stale.json"; }

// A delete while the daemon is stopped cannot clear the entry: the name is listed, so the old key
// never comes back from the keyring, and the next call that reaches it clears the entry and the
// list.
TEST(ApiKeysRoads, AKeyDeletedWhileTheDaemonIsStoppedStaysDeleted) {
    MV_START_PEER(peer);
    use_config_folder();
    MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key("deleted", "sk-old"));
    ASSERT_FALSE(to_file);
    system::secret_service::set_call_deadline(1s);
    peer.pause();
    auto deleted = std::async(std::launch::async, [] { delete_key("deleted"); });
    ASSERT_EQ(deleted.wait_for(15s), std::future_status::ready);
    peer.resume();
    system::secret_service::set_call_deadline(system::secret_service::kCallDeadline);
    ASSERT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:deleted"), "sk-old");
    EXPECT_EQ(read_file(stale_file_path()), "[\n  \"deleted\"\n]");
    EXPECT_EQ(mode_of(stale_file_path()), 0600u);
    EXPECT_EQ(read_key("deleted"), std::nullopt);
    EXPECT_EQ(key_for_provider(provider_with("deleted", KeyStore::Keychain)), std::nullopt);
    EXPECT_TRUE(fs::exists(stale_file_path())) << "a read of a listed name does not reach the keyring";
    EXPECT_EQ(read_key("unrelated"), std::nullopt);
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:deleted"), std::nullopt);
    EXPECT_FALSE(fs::exists(stale_file_path()));
    EXPECT_FALSE(fs::exists(key_file_path()));
}

// A store given up at its deadline may still be carried out once the daemon goes on: the name is
// listed until the next call that reaches the keyring clears what landed, and the file's newer key
// answers meanwhile. A store of the name to the keyring leaves it off the list.
TEST(ApiKeysRoads, AStoreGivenUpAtItsDeadlineIsClearedAtTheNextCall) {
    MV_START_PEER(peer);
    use_config_folder();
    MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key("replaced", "sk-old"));
    ASSERT_FALSE(to_file);
    system::secret_service::set_call_deadline(1s);
    peer.pause();
    auto store = std::async(std::launch::async, [] { return store_key("replaced", "sk-new"); });
    ASSERT_EQ(store.wait_for(15s), std::future_status::ready);
    auto stored = store.get();
    peer.resume();
    system::secret_service::set_call_deadline(system::secret_service::kCallDeadline);
    MV_ASSERT_OK(stored);
    EXPECT_TRUE(*stored);
    EXPECT_EQ(read_file(stale_file_path()), "[\n  \"replaced\"\n]");
    EXPECT_EQ(read_file(key_file_path()), "{\n  \"replaced\": \"sk-new\"\n}");
    // What the cancelled store could leave once the daemon carries it out after all.
    ASSERT_TRUE(peer.store("dev.morvellan.ade", "api-provider:replaced", "sk-landed"));
    EXPECT_EQ(read_key("replaced"), "sk-new");
    delete_key("other");
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:replaced"), std::nullopt);
    EXPECT_FALSE(fs::exists(stale_file_path()));

    // Stored to the keyring again, the name is no longer listed.
    system::secret_service::set_call_deadline(1s);
    peer.pause();
    store = std::async(std::launch::async, [] { return store_key("again", "sk-1"); });
    ASSERT_EQ(store.wait_for(15s), std::future_status::ready);
    MV_ASSERT_OK(store.get());
    peer.resume();
    system::secret_service::set_call_deadline(system::secret_service::kCallDeadline);
    MV_ASSERT_OK_AND_ASSIGN(to_file, store_key("again", "sk-2"));
    EXPECT_FALSE(to_file);
    EXPECT_FALSE(fs::exists(stale_file_path()));
    EXPECT_EQ(peer.lookup("dev.morvellan.ade", "api-provider:again"), "sk-2");
    EXPECT_EQ(read_key("again"), "sk-2");
}

// ---- The key file ----

// A store that fails on both roads (a FIFO holds the file's place) leaves the cache as it was.
TEST(ApiKeysFile, AFailedStoreLeavesTheCacheAsItWas) {
    without_bus();
    use_config_folder();
    MV_ASSERT_OK(store_key("k", "sk-old"));
    ASSERT_TRUE(fs::remove(key_file_path()));
    ASSERT_EQ(::mkfifo(key_file_path().c_str(), 0600), 0);
    EXPECT_FALSE(store_key("k", "sk-new"));
    EXPECT_FALSE(store_key("fresh", "sk-fresh"));
    EXPECT_EQ(read_key("k"), "sk-old");
    EXPECT_EQ(read_key("fresh"), std::nullopt);
}

// Each damaged file gets a copy of its own; with five kept, the sixth is refused and left in place.
TEST(ApiKeysFile, RescuedCopiesAreNeverReplaced) {
    without_bus();
    use_config_folder();
    const std::string copies[] = {".bad", ".bad.1", ".bad.2", ".bad.3", ".bad.4"};
    for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);
        const std::string damaged = "damaged" + copy;
        write_file(key_file_path(), damaged);
        LogCapture log;
        MV_ASSERT_OK(write_key_file("fresh", std::optional<std::string_view>("f")));
        EXPECT_EQ(read_file(key_file_path().string() + copy), damaged);
        EXPECT_EQ(mode_of(key_file_path().string() + copy), 0600u);
        EXPECT_NE(log.text().find("kept beside itself as api-keys.json" + copy + " before"), std::string::npos)
            << log.text();
    }
    write_file(key_file_path(), "damaged sixth");
    const Status refused = write_key_file("fresh", std::optional<std::string_view>("f"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), key_file_path().string() +
                                   " holds no API secrets that can be read and could not be kept aside: 5 copies "
                                   "are kept already; move them away");
    EXPECT_EQ(read_file(key_file_path()), "damaged sixth");
    EXPECT_EQ(read_file(key_file_path().string() + ".bad"), "damaged.bad");
    EXPECT_FALSE(fs::exists(key_file_path().string() + ".bad.5"));
}

TEST(ApiKeysFile, StoreDeleteAndUnchangedWrites) {
    without_bus();
    use_config_folder();
    LogCapture log;
    MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key("a", "one"));
    EXPECT_TRUE(to_file);
    const ino_t first = inode_of(key_file_path());
    MV_ASSERT_OK_AND_ASSIGN(to_file, store_key("a", "one"));
    EXPECT_TRUE(to_file);
    EXPECT_EQ(inode_of(key_file_path()), first) << "the same text again rewrote the file";
    MV_ASSERT_OK(store_key("b", "two"));
    EXPECT_EQ(read_file(key_file_path()), "{\n  \"a\": \"one\",\n  \"b\": \"two\"\n}");
    EXPECT_EQ(read_key("b"), "two");
    EXPECT_EQ(key_for_provider(provider_with("a", KeyStore::File)), "one");
    EXPECT_EQ(key_for_provider(provider_with("nothing", std::nullopt)), std::nullopt);
    // No keyring entry: a keychain provider gets no key, though the file has one under its id.
    MV_ASSERT_OK(write_key_file("filed", std::optional<std::string_view>("in-file")));
    EXPECT_EQ(key_for_provider(provider_with("filed", KeyStore::Keychain)), std::nullopt);
    EXPECT_EQ(read_key("filed"), "in-file");
    delete_key("filed");

    delete_key("never-stored");
    EXPECT_NE(inode_of(key_file_path()), 0u);
    delete_key("a");
    EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{"b", "two"}}));
    delete_key("b");
    EXPECT_FALSE(fs::exists(key_file_path()));
    EXPECT_EQ(read_key("b"), std::nullopt);
    EXPECT_EQ(log.text(), "");
}

TEST(ApiKeysFile, HostileSecretsRoundTrip) {
    without_bus();
    use_config_folder();
    const std::string secrets[] = {std::string("a\0b", 3), "\xC3\xA9", std::string(1 << 20, 'k') + '\0' + "end"};
    std::map<std::string, std::string> want;
    int i = 0;
    for (const std::string& secret : secrets) {
        const std::string name = "n" + std::to_string(i++);
        MV_ASSERT_OK_AND_ASSIGN(bool to_file, store_key(name, secret));
        EXPECT_TRUE(to_file);
        want[name] = secret;
    }
    EXPECT_TRUE(read_key_file() == want);
    // Bytes that are not UTF-8 cannot stand in the JSON file.
    auto refused = store_key("bytes", "\xFF\xFE");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "An API secret and its name must be UTF-8 text to be kept in api-keys.json");
    EXPECT_TRUE(read_key_file() == want);
}

TEST(ApiKeysFile, ModesAreOwnerOnlyWhateverWasThere) {
    without_bus();
    const fs::path folder = use_config_folder();
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    write_file(key_file_path(), R"({"old":"kept"})");
    ::chmod(key_file_path().c_str(), 0644);
    MV_ASSERT_OK(write_key_file("new", std::optional<std::string_view>("n")));
    EXPECT_EQ(mode_of(key_file_path()), 0600u);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{"new", "n"}, {"old", "kept"}}));
    // Also when nothing changes.
    ::chmod(key_file_path().c_str(), 0644);
    MV_ASSERT_OK(write_key_file("new", std::optional<std::string_view>("n")));
    EXPECT_EQ(mode_of(key_file_path()), 0600u);
}

TEST(ApiKeysFile, ALinkInItsPlaceIsReplacedAndItsTargetUntouched) {
    without_bus();
    use_config_folder();
    fs::create_directories(*config_folder());
    const fs::path target = test_dir() / "elsewhere.json";
    write_file(target, R"({"theirs":"t"})");
    ::chmod(target.c_str(), 0644);
    fs::create_symlink(target, key_file_path());
    EXPECT_TRUE(read_key_file().empty());
    MV_ASSERT_OK(write_key_file("mine", std::optional<std::string_view>("m")));
    EXPECT_FALSE(fs::is_symlink(key_file_path()));
    EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{"mine", "m"}}));
    EXPECT_EQ(read_file(target), R"({"theirs":"t"})");
    EXPECT_EQ(mode_of(target), 0644u);
}

TEST(ApiKeysFile, AFolderInItsPlaceFailsTheWrite) {
    without_bus();
    use_config_folder();
    fs::create_directories(key_file_path());
    EXPECT_TRUE(read_key_file().empty());
    auto stored = store_key("k", "secret-in-folder-case");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), key_file_path().string() + ": Is a directory (os error 21)");
    EXPECT_EQ(stored.error().find("secret-in-folder-case"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(key_file_path()));
    // Removing from it is nothing to do; deleting logs nothing.
    LogCapture log;
    delete_key("k");
    EXPECT_EQ(log.text(), "");
}

// Neither bytes that are not UTF-8 nor a document of the wrong shape is replaced before a copy
// of it stands beside it; the warning names the file, never what is in it.
TEST(ApiKeysFile, AnUnparsableFileIsKeptAsBadBeforeItIsReplaced) {
    without_bus();
    use_config_folder();
    const std::string contents[] = {"{\"x\": \"secret-\xFF-bytes\"}", R"({"x":["secret-in-array"]})", "secret-plain"};
    for (const std::string& content : contents) {
        write_file(key_file_path(), content);
        EXPECT_TRUE(read_key_file().empty());
        EXPECT_FALSE(fs::exists(key_file_path().string() + ".bad")) << "reading alone keeps no copy";
        LogCapture log;
        MV_ASSERT_OK(write_key_file("fresh", std::optional<std::string_view>("f")));
        const fs::path bad = key_file_path().string() + ".bad";
        EXPECT_EQ(read_file(bad), content);
        EXPECT_EQ(mode_of(bad), 0600u);
        EXPECT_EQ(read_key_file(), (std::map<std::string, std::string>{{"fresh", "f"}}));
        EXPECT_EQ(log.text(), "[warning] morvellan_server::provider::api::config: " + key_file_path().string() +
                                  " holds no API secrets that can be read; it was kept beside itself as "
                                  "api-keys.json.bad before being replaced\n");
        fs::remove(key_file_path());
        fs::remove(bad);
    }
}

TEST(ApiKeysFile, NoBareNamesWithoutTheConfigFolder) {
    if (config_folder()) GTEST_SKIP() << "an earlier test in this process set the configuration folder";
    without_bus();
    morvellan_test::ScopedCwd cwd(test_dir());
    EXPECT_TRUE(read_key_file().empty());
    auto stored = store_key("bare", "sk-bare");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "No config folder");
    MV_EXPECT_OK(write_key_file("bare", std::nullopt));
    LogCapture log;
    delete_key("bare");
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(fs::exists(test_dir() / "api-keys.json"));
}

TEST(ApiKeysFile, HeaderValuesFillEmptyOnesByPosition) {
    without_bus();
    use_config_folder();
    struct Case {
        std::vector<Header> headers;
        std::optional<std::string> stored;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{{"A", ""}, {"B", "own"}}, R"(["a","b"])", {"a", "own"}},
        {{{"A", ""}, {"B", ""}}, R"(["a"])", {"a", ""}},
        {{{"A", ""}, {"B", ""}}, R"(["","b"])", {"", "b"}},
        {{{"A", ""}}, R"({"a":1})", {""}},
        {{{"A", ""}}, R"([1])", {""}},
        {{{"A", ""}}, std::nullopt, {""}},
        {{{"A", "kept"}}, R"(["never read"])", {"kept"}},
    };
    int i = 0;
    for (const Case& c : cases) {
        ApiProvider p = provider_with("h" + std::to_string(i++), std::nullopt);
        p.headers = c.headers;
        if (c.stored) {
            MV_ASSERT_OK(store_key(p.id + ":headers", *c.stored));
        }
        const ApiProvider filled = fill_header_values(p);
        std::vector<std::string> got;
        for (const Header& h : filled.headers) got.push_back(h.value);
        EXPECT_EQ(got, c.want) << i;
        EXPECT_EQ(filled.headers.size(), p.headers.size());
    }
}

// ---- Two callers ----

// Four writers of 100 names each and a fifth caller deleting other names at the same time: no
// writer loses another's member.
TEST(ApiKeysTwoCallers, FourStoreWhileAFifthDeletes) {
    without_bus();
    use_config_folder();
    for (int i = 0; i < 100; ++i) MV_ASSERT_OK(store_key("old-" + std::to_string(i), "o"));
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([t, &failures] {
            for (int i = 0; i < 100; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                auto stored = store_key(name, "v-" + name);
                if (!stored || !*stored) ++failures;
            }
        });
    }
    callers.emplace_back([] {
        for (int i = 0; i < 100; ++i) delete_key("old-" + std::to_string(i));
    });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0);
    std::map<std::string, std::string> want;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 100; ++i) {
            const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
            want[name] = "v-" + name;
        }
    }
    EXPECT_EQ(read_key_file(), want);
}

// A read that finds the file while a delete is removing the name from it does not keep the
// deleted secret in the cache.
TEST(ApiKeysTwoCallers, AReadDuringADeleteKeepsNothingOfIt) {
    without_bus();
    use_config_folder();
    for (int round = 0; round < 50; ++round) {
        const std::string name = "r" + std::to_string(round);
        MV_ASSERT_OK(store_key(name, "v"));
        std::atomic<bool> stop{false};
        morvellan_test::Count reads;
        std::thread reader([&] {
            while (!stop.load()) {
                (void)read_key(name);
                reads.raise();
            }
        });
        ASSERT_TRUE(reads.wait_for(1));
        delete_key(name);
        stop.store(true);
        reader.join();
        ASSERT_EQ(read_key(name), std::nullopt) << name;
    }
}

// ---- Keys from the environment ----

TEST(ApiKeysEnv, TheProcessThenTheLoginShellAndNeverTheStoredKey) {
    without_bus();
    use_config_folder();
    const system::host::LoginEnv login = {
        {"KEY_BOTH", "from-login"}, {"KEY_LOGIN_ONLY", "from-login"}, {"KEY_PROCESS_EMPTY", "from-login"},
        {"KEY_BOTH_EMPTY", ""},     {"KEY_LOGIN_EMPTY", ""},
    };
    ScopedEnv both("KEY_BOTH", "from-process");
    ScopedEnv process_empty("KEY_PROCESS_EMPTY", "");
    ScopedEnv both_empty("KEY_BOTH_EMPTY", "");
    ScopedEnv login_empty("KEY_LOGIN_EMPTY", "from-process");
    ScopedEnv unset("KEY_UNSET", std::nullopt);
    ScopedEnv not_utf8("KEY_NOT_UTF8", "\xFF");
    MV_ASSERT_OK(store_key("envp", "stored-key"));
    struct Case {
        const char* var;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"KEY_BOTH", "from-process"},        {"KEY_LOGIN_ONLY", "from-login"}, {"KEY_PROCESS_EMPTY", "from-login"},
        {"KEY_LOGIN_EMPTY", "from-process"}, {"KEY_BOTH_EMPTY", std::nullopt}, {"KEY_UNSET", std::nullopt},
        {"KEY_NOT_UTF8", std::nullopt},
    };
    for (const Case& c : cases) {
        ApiProvider p = provider_with("envp", KeyStore::File);
        p.keyEnv = c.var;
        EXPECT_EQ(key_for_provider(p, login), c.want) << c.var;
    }
    // The process-wide form reads the process first too.
    ApiProvider p = provider_with("envp", KeyStore::File);
    p.keyEnv = "KEY_BOTH";
    EXPECT_EQ(key_for_provider(p), "from-process");
    p.keyEnv = "KEY_UNSET";
    EXPECT_EQ(key_for_provider(p), std::nullopt);
}

// ---- Logs ----

TEST(ApiKeysLogs, NoSecretReachesALine) {
    without_bus();
    use_config_folder();
    LogCapture log;
    const std::string secret = "sk-never-logged-4242";
    MV_ASSERT_OK(store_key("logged", secret));
    write_file(key_file_path(), "{\"logged\": \"" + secret + "\", broken");
    MV_ASSERT_OK(store_key("other", secret));
    fs::remove(key_file_path());
    fs::create_directories(key_file_path());  // in the way of every later write
    EXPECT_FALSE(store_key("third", secret));
    delete_key("other");
    (void)read_key("logged");
    (void)key_for_provider(provider_with("logged", KeyStore::Keychain));
    const std::string lines = log.text();
    EXPECT_NE(lines.find("kept beside itself as api-keys.json.bad"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(secret), std::string::npos) << lines;
}

}  // namespace
}  // namespace morvellan_server::provider::api::config
