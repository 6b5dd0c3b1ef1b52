// The api kind's session files, removed with its chat, and the ids that may name them.
#include <filesystem>
#include <string>
#include <system_error>

#include "persistence/store/store.h"
#include "provider/turn/dispatch.h"
#include "threads/ops.h"

namespace morvellan_server::threads::ops {
namespace {

namespace fs = std::filesystem;

}  // namespace

bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return name.find_first_of(std::string_view("/\\:*?\"<>|\0", 11)) == std::string_view::npos;
}

void remove_api_session_files(const persistence::store::Store& store, const fs::path& sessions_dir,
                              std::string_view thread_id) {
    const auto chat = store.find_thread(thread_id);
    if (!chat || !provider::turn::traits(chat->agent)->session_files || !chat->sessionId) return;
    const std::string& session = *chat->sessionId;
    if (!is_plain_file_name(session)) return;
    std::error_code ignored;
    fs::remove(sessions_dir / (session + ".json"), ignored);
    fs::remove_all(sessions_dir / session, ignored);
}

}  // namespace morvellan_server::threads::ops
