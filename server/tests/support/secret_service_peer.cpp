#include "support/secret_service_peer.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_dir.h"

// GLib and libsecret are not built with ThreadSanitizer: their own locks (futexes) are invisible to
// it, so their allocators and bus workers look racy from here. Only reports through their frames
// are passed over; read by ThreadSanitizer builds alone.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\nrace:libgio-2.0.so\nrace:libgobject-2.0.so\nrace:libsecret-1.so\n";
}

namespace morvellan_test {

namespace process = morvellan_server::system::process;

namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

std::string first_line(process::Child& child) {
    std::string line;
    char c = 0;
    while (::read(child.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

void stop(std::optional<process::Child>& child) {
    if (!child) return;
    child->kill_tree(SIGCONT);
    child->kill_tree(SIGKILL);
    (void)child->wait();
    child.reset();
}

GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

// The daemon takes its name once its keyrings are loaded; a hang guard, not a measurement.
bool wait_for_name(const std::string& address) {
    GDBusConnection* bus = connect(address);
    if (!bus) return false;
    bool owned = false;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!owned && std::chrono::steady_clock::now() < guard) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            owned = has;
            g_variant_unref(reply);
        }
        if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return owned;
}

}  // namespace

Ran run_program(const std::string& program, std::vector<std::string> args, std::string_view input) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.stdin_stream = process::PipeStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::NullStream{};
    auto child = process::spawn(command);
    if (!child) return {};
    std::thread feeder([&] {
        (void)process::write_all(child->stdin_pipe(), input);
        child->stdin_pipe().reset();
    });
    Ran ran;
    char buffer[65536];
    for (;;) {
        auto got = process::read_some(child->stdout_pipe(), buffer, sizeof buffer);
        if (!got || got.value() == 0) break;
        ran.out.append(buffer, got.value());
    }
    feeder.join();
    auto status = child->wait();
    ran.code = status && status->code ? *status->code : -1;
    return ran;
}

SecretServicePeer::SecretServicePeer(Start start) {
    const std::filesystem::path runtime = test_dir() / "runtime";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    const std::filesystem::path config = test_dir() / "session-bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << test_dir().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    process::Command bus;
    bus.program = "dbus-daemon";
    bus.args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"};
    bus.stdin_stream = process::NullStream{};
    bus.stdout_stream = process::PipeStream{};
    bus.stderr_stream = process::NullStream{};
    if (auto child = process::spawn(bus)) bus_ = std::move(*child);
    address_ = bus_ ? first_line(*bus_) : "";
    if (address_.empty()) {
        skip_ = "no session bus could be started (dbus-daemon)";
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (start == Start::BusOnly) return;

    process::Command keyring;
    keyring.program = "gnome-keyring-daemon";
    keyring.args = {"--foreground", "--components=secrets"};
    if (start == Start::Keyring) keyring.args.insert(keyring.args.begin() + 1, "--unlock");
    keyring.stdin_stream = process::PipeStream{};
    keyring.stdout_stream = process::NullStream{};
    keyring.stderr_stream = process::NullStream{};
    auto child = process::spawn(keyring);
    if (!child) {
        skip_ = "gnome-keyring-daemon could not be started: " + child.error();
        return;
    }
    keyring_ = std::move(*child);
    // The login keyring's password; the end of the input ends it.
    (void)process::write_all(keyring_->stdin_pipe(), "test-password");
    keyring_->stdin_pipe().reset();
    if (!wait_for_name(address_)) skip_ = "gnome-keyring-daemon did not take " + std::string(kName) + " on the bus";
}

SecretServicePeer::~SecretServicePeer() {
    stop(keyring_);
    stop(bus_);
}

bool SecretServicePeer::lock() {
    GDBusConnection* bus = connect(address_);
    if (!bus) return false;
    const char* collections[] = {kLogin, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", collections), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    bool locked = false;
    if (reply) {
        GVariant* paths = g_variant_get_child_value(reply, 0);
        locked = g_variant_n_children(paths) == 1;
        g_variant_unref(paths);
        g_variant_unref(reply);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return locked;
}

void SecretServicePeer::pause() {
    if (keyring_) keyring_->signal(SIGSTOP);
}

void SecretServicePeer::resume() {
    if (keyring_) keyring_->signal(SIGCONT);
}

std::optional<std::string> SecretServicePeer::lookup(std::string_view service, std::string_view account) const {
    Ran ran = run_program("secret-tool", {"lookup", "service", std::string(service), "account", std::string(account)});
    if (ran.code != 0) return std::nullopt;
    return ran.out;
}

std::string SecretServicePeer::attributes(std::string_view service, std::string_view account) const {
    // secret-tool writes the attributes on its standard error.
    Ran ran = run_program("sh", {"-c", "secret-tool search --all service \"$1\" account \"$2\" 2>&1", "sh",
                                 std::string(service), std::string(account)});
    std::string out;
    std::size_t at = 0;
    while (at < ran.out.size()) {
        std::size_t end = ran.out.find('\n', at);
        if (end == std::string::npos) end = ran.out.size();
        const std::string line = ran.out.substr(at, end - at);
        if (line.starts_with("attribute.")) out += line.substr(10) + "\n";
        at = end + 1;
    }
    return out;
}

bool SecretServicePeer::store(std::string_view service, std::string_view account, std::string_view secret) const {
    return run_program("secret-tool",
                       {"store", "--label=outside", "service", std::string(service), "account", std::string(account)},
                       secret)
               .code == 0;
}

}  // namespace morvellan_test
