#include "window/file_manager.h"

#include <utility>

namespace morvellan_test {

namespace {

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg name="uris" type="as" direction="in"/><arg name="startupId" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

}  // namespace

FileManager::FileManager(const std::string& bus_address, bool answers)
    : answers_(answers),
      service_(bus_address, kFileManagerXml, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
               [this](const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation) {
                   record(parameters, invocation);
               }) {}

FileManager::~FileManager() {
    std::lock_guard hold(lock_);
    for (GDBusMethodInvocation* held : held_) g_dbus_method_invocation_return_value(held, nullptr);
}

void FileManager::record(GVariant* parameters, GDBusMethodInvocation* invocation) {
    Shown shown;
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    for (const gchar* uri = nullptr; g_variant_iter_loop(uris, "&s", &uri);) shown.uris.emplace_back(uri);
    g_variant_iter_free(uris);
    shown.startup_id = startup;
    {
        std::lock_guard hold(lock_);
        shown_.push_back(std::move(shown));
        if (!answers_) {
            held_.push_back(invocation);
            return;
        }
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::vector<FileManager::Shown> FileManager::shown() {
    std::lock_guard hold(lock_);
    return shown_;
}

}  // namespace morvellan_test
