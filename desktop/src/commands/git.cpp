#include "commands/git.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "command_table/path_text.h"
#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "orchestration/changes/checkpoint.h"
#include "threads/ops.h"
#include "types/thread.h"
#include "types/turn_usage.h"
#include "workspace/git.h"

namespace morvellan::commands {

using command_table::PathText;
using Texts = std::vector<std::string>;

namespace {

namespace checkpoint = morvellan_server::orchestration::changes::checkpoint;
namespace git = morvellan_server::workspace::git;
using ms::types::TurnTrees;

auto server() { return state<ms::Server>("server"); }

// The project's folder is looked up first; the job gets it by value, so no lock is held while git runs.
template <class Job,
          class Answer = typename support::detail::Blocking<std::invoke_result_t<Job&, const std::string&>>::Type>
Answer in_project(ServerRef s, const Text& project, Job job) {
    std::string folder = MV_TRY(ms::threads::ops::find_project(*s, project));
    return support::run_blocking([folder = std::move(folder), job = std::move(job)]() mutable { return job(folder); });
}

}  // namespace

ms::Status register_git_commands(command_table::CommandTable& table) {
    MV_TRY(
        table.set_body("checkpoints", handler(state<ms::Server>("server"), arg<Text>("threadId"),
                                              [](ServerRef s, const Text& thread) { return s->checkpoints(thread); })));
    MV_TRY(table.set_body("restore_checkpoint",
                          handler(state<ms::Server>("server"), arg<Text>("threadId"), arg<Text>("messageId"),
                                  [](ServerRef s, const Text& thread, const Text& message) {
                                      return s->restore_checkpoint(thread, message);
                                  })));
    // The turn changes view and the working tree's git view: tasks, git on the pool.
    MV_TRY(table.set_body(
        "turn_files",
        handler(server(), arg<Text>("projectId"), arg<TurnTrees>("turn"), arg<command_table::PathTexts>("paths"),
                [](ServerRef s, const Text& project, TurnTrees turn, command_table::PathTexts listed) {
                    return in_project(
                        s, project,
                        [turn = std::move(turn), paths = std::move(listed.texts)](const std::string& folder) {
                            return checkpoint::turn_file_changes(folder, turn, paths);
                        });
                })));
    MV_TRY(table.set_body("turn_file_diff",
                          handler(server(), arg<Text>("projectId"), arg<TurnTrees>("turn"), arg<PathText>("path"),
                                  [](ServerRef s, const Text& project, TurnTrees turn, PathText path) {
                                      return in_project(s, project,
                                                        [turn = std::move(turn),
                                                         path = std::move(path.text)](const std::string& folder) {
                                                            return checkpoint::turn_diff(folder, turn, path);
                                                        });
                                  })));
    MV_TRY(table.set_body("git_branch", handler(server(), arg<Text>("projectId"), [](ServerRef s, const Text& project) {
                              return in_project(s, project, [](const std::string& folder) {
                                  return ms::Result<std::optional<std::string>>(git::current_branch(folder));
                              });
                          })));
    MV_TRY(table.set_body(
        "git_changes", handler(server(), arg<Text>("projectId"), [](ServerRef s, const Text& project) {
            return in_project(s, project, [](const std::string& folder) { return git::project_changes(folder); });
        })));
    MV_TRY(table.set_body("git_file_diff", handler(server(), arg<Text>("projectId"), arg<PathText>("path"),
                                                   [](ServerRef s, const Text& project, PathText path) {
                                                       return in_project(
                                                           s, project,
                                                           [path = std::move(path.text)](const std::string& folder) {
                                                               return git::file_diff(folder, path);
                                                           });
                                                   })));
    // Immediate: git runs to its end on the event loop, so two of them never overlap.
    MV_TRY(table.set_body(
        "accept_file", handler(server(), arg<Text>("projectId"), arg<command_table::PathText>("path"),
                               [](ServerRef s, const Text& project, const command_table::PathText& path) -> ms::Status {
                                   return git::accept_file(MV_TRY(ms::threads::ops::find_project(*s, project)),
                                                           path.text);
                               })));
    MV_TRY(table.set_body(
        "revert_file", handler(server(), arg<Text>("projectId"), arg<command_table::PathText>("path"),
                               [](ServerRef s, const Text& project, const command_table::PathText& path) -> ms::Status {
                                   return git::revert_file(MV_TRY(ms::threads::ops::find_project(*s, project)),
                                                           path.text);
                               })));
    return ms::Status{};
}

}  // namespace morvellan::commands
