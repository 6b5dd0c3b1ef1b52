#include "system/secret_service/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logging/thread.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::secret_service {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server::system::secret_service";

std::atomic<std::chrono::milliseconds::rep> deadline_ms{kCallDeadline.count()};

// Matched by its attributes only, so entries made by other tools (secret-tool) are ours too.
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};
        s.name = "dev.morvellan.ade.Secret";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &value;
}

// GIO's own search for the session bus (its address, the runtime folder's socket, an X display to
// start one on), done first so that without one no bus machinery of GLib's starts at all.
bool may_have_session_bus() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (set("DBUS_SESSION_BUS_ADDRESS") || set("DISPLAY")) return true;
    if (!set("XDG_RUNTIME_DIR")) return false;
    const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
    struct stat info {};
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// D-Bus strings are UTF-8 without NUL; anything else would trip GLib's checks.
bool is_bus_text(std::string_view text) { return text.find('\0') == std::string_view::npos && utf8::is_valid(text); }

bool is_bus_entry(const Entry& entry) { return is_bus_text(entry.service) && is_bus_text(entry.account); }

// The attribute table libsecret takes; its strings stay owned by the caller's texts.
class Attributes {
public:
    explicit Attributes(const Entry& entry)
        : service_(entry.service), account_(entry.account), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    std::string service_, account_;
    GHashTable* table_;
};

// A cancellable that a worker fires when the deadline passes before the call is done.
class Deadline {
public:
    Deadline() : cancellable_(g_cancellable_new()) {
        const std::chrono::milliseconds after(deadline_ms.load(std::memory_order_relaxed));
        worker_ = logging::spawn_joinable("secret-deadline", kLogTarget, [this, after] {
            std::unique_lock hold(lock_);
            if (!changed_.wait_for(hold, after, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard hold(lock_);
            done_ = true;
        }
        changed_.notify_all();
        worker_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }
    bool passed() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

private:
    GCancellable* cancellable_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread worker_;
};

Status failure(GError* error, std::string_view otherwise) {
    if (!error) return fail(std::string(otherwise));
    Error out{error->message ? error->message : std::string(otherwise)};
    g_error_free(error);
    return out;
}

}  // namespace

Status store(const Entry& entry, std::string_view label, std::string_view secret) {
    if (!is_bus_entry(entry) || !is_bus_text(label)) return fail("The entry's name is not valid text");
    if (!may_have_session_bus()) return fail("No session bus");
    const Attributes attributes(entry);
    const std::string label_text(label);
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean stored = FALSE;
    bool passed = false;
    {
        const Deadline deadline;
        stored = secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                    label_text.c_str(), value, deadline.get(), &error);
        passed = deadline.passed();
    }
    secret_value_unref(value);
    if (!stored && passed) {
        if (error) g_error_free(error);
        return fail(std::string(kDeadlinePassed));
    }
    if (!stored) return failure(error, "The secret service did not store the secret");
    if (error) g_error_free(error);
    return {};
}

std::optional<std::string> lookup(const Entry& entry) {
    if (!is_bus_entry(entry) || !may_have_session_bus()) return std::nullopt;
    const Attributes attributes(entry);
    GError* error = nullptr;
    SecretValue* value = nullptr;
    {
        const Deadline deadline;
        value = secret_password_lookupv_binary_sync(schema(), attributes.get(), deadline.get(), &error);
    }
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return out;
}

Status clear(const Entry& entry) {
    if (!is_bus_entry(entry) || !may_have_session_bus()) return {};
    const Attributes attributes(entry);
    GError* error = nullptr;
    bool passed = false;
    {
        const Deadline deadline;
        secret_password_clearv_sync(schema(), attributes.get(), deadline.get(), &error);
        passed = deadline.passed();
    }
    // False without an error means nothing matched.
    if (error && passed) {
        g_error_free(error);
        return fail(std::string(kDeadlinePassed));
    }
    if (error) return failure(error, "");
    return {};
}

void set_call_deadline(std::chrono::milliseconds deadline) {
    deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

}  // namespace morvellan_server::system::secret_service
