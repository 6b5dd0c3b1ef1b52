#include "commands/support/opener.h"

#include <gio/gio.h>

#include <memory>

#include "commands/support/reveal.h"

namespace morvellan::commands::support {

namespace ms = morvellan_server;

ms::Status Opener::open_uri(const std::string& uri, const std::optional<std::string>& token) const {
    GAppLaunchContext* context = nullptr;
    if (token) {
        context = g_app_launch_context_new();
        g_app_launch_context_setenv(context, "XDG_ACTIVATION_TOKEN", token->c_str());
    }
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    if (context != nullptr) g_object_unref(context);
    if (launched) return {};
    std::string text = error != nullptr && error->message != nullptr ? error->message : "Could not open " + uri;
    if (error != nullptr) g_error_free(error);
    return ms::fail(std::move(text));
}

ms::Status Opener::open_path(const std::filesystem::path& path, const std::optional<std::string>& token) const {
    return open_uri(file_uri(std::filesystem::absolute(path).lexically_normal()), token);
}

ms::Status Opener::reveal(const std::filesystem::path& path, const std::optional<std::string>& token) const {
    return reveal_path(path, token.value_or(""));
}

ms::Result<std::shared_ptr<Opener>> opener(const command_table::AppHandle& app) {
    std::shared_ptr<Opener> found = app.state().get<Opener>();
    if (!found) return ms::fail("The opener service is not running");
    return found;
}

}  // namespace morvellan::commands::support
