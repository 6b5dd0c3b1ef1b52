#include "harness/agent/turn/session.h"

#include <string>
#include <utility>

#include "harness/agent/turn/agent_turn.h"
#include "json/writer.h"
#include "system/fs/atomic_write.h"
#include "system/fs/folders.h"
#include "system/fs/read_file.h"

namespace morvellan_server::harness::agent::turn {

LoadedSession load_session(const std::filesystem::path& file) {
    LoadedSession loaded;
    // Never through a link, never waiting on a FIFO: the id names the file, the folder is the
    // application's, and whatever stands there is checked on the open descriptor.
    auto opened = system::fs::open_regular_file(file, system::fs::Links::Refuse);
    if (!opened) return loaded;
    loaded.found = true;
    auto text = system::fs::read_open_file(*opened, kSessionFileCap);
    if (!text) return loaded;
    // The reader refuses bytes that are not UTF-8, so a parsed file was text.
    auto parsed = json::parse(*text);
    text.reset();
    if (!parsed || !parsed->is_object()) return loaded;
    auto messages = parsed->find("messages");
    if (messages == parsed->end() || !messages->is_array()) return loaded;
    auto& elements = messages->get_ref<json::Value::array_t&>();
    loaded.conversation.reserve(elements.size());
    for (auto& element : elements) loaded.conversation.push_back(std::move(element));
    // Digits alone read as unsigned; a sign, a fraction or an exponent does not.
    if (auto context = parsed->find("context"); context != parsed->end() && context->is_number_unsigned())
        loaded.last_prompt_size = context->get<std::uint64_t>();
    return loaded;
}

Status save_session(const AgentTurn& turn) {
    // Written member by member (in byte order, as an object's members are) so that the
    // conversation is not copied into a value first. The buffer outlives the save: the next
    // save's text is about as long, and a fresh one would fault in every page of it again.
    thread_local std::string text;
    text.clear();
    json::Writer writer(text);
    writer.begin_object();
    writer.key("context");
    writer.number(turn.last_prompt_size);
    writer.key("messages");
    writer.begin_array();
    for (const auto& message : turn.conversation) json::write_value(writer, message);
    writer.end_array();
    writer.key("model");
    writer.string(turn.request.model);
    writer.end_object();
    return system::fs::write_file_atomic(turn.session_file, text, system::fs::FileMode::OwnerOnly);
}

Result<std::filesystem::path> session_outputs_folder(const AgentTurn& turn) {
    std::filesystem::path folder = turn.session_file;
    folder.replace_extension();
    MV_TRY(system::fs::create_private_folders(folder));
    return folder;
}

}  // namespace morvellan_server::harness::agent::turn
