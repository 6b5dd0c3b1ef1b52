#include "commands/support/show_items_standin.h"

#include <chrono>
#include <utility>

namespace morvellan_test {

namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startupId" direction="in"/></method>
</interface></node>)";

// DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
constexpr guint32 kPrimaryOwner = 1;

}  // namespace

ShowItemsStandin::ShowItemsStandin(const std::string& bus_address) {
    worker_ = std::thread([this, bus_address] { serve(bus_address); });
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return started_; });
}

ShowItemsStandin::~ShowItemsStandin() {
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return started_; });
    }
    if (loop_ != nullptr) {
        GMainLoop* loop = loop_;
        g_main_context_invoke(
            context_,
            +[](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
    }
    worker_.join();
}

std::vector<std::string> ShowItemsStandin::shown() {
    std::lock_guard guard(lock_);
    return shown_;
}

void ShowItemsStandin::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* standin = static_cast<ShowItemsStandin*>(self);
    if (std::string(method) != "ShowItems") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    {
        std::lock_guard guard(standin->lock_);
        const char* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) standin->shown_.emplace_back(uri);
    }
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void ShowItemsStandin::serve(std::string address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    bool owned = false;
    if (bus != nullptr && info != nullptr) {
        static const GDBusInterfaceVTable vtable = {&ShowItemsStandin::on_call, nullptr, nullptr, {}};
        const guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                               info->interfaces[0], &vtable, this, nullptr, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kName, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) {
            guint32 code = 0;
            g_variant_get(reply, "(u)", &code);
            owned = object != 0 && code == kPrimaryOwner;
            g_variant_unref(reply);
        }
        if (owned) loop_ = g_main_loop_new(context_, FALSE);
    }
    {
        std::lock_guard guard(lock_);
        owned_ = owned;
        started_ = true;
    }
    changed_.notify_all();
    if (loop_ != nullptr) {
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

}  // namespace morvellan_test
