#include "commands/scheduled.h"

#include <memory>
#include <string>
#include <utility>

#include "commands/support/command_file.h"
#include "scheduled/run_due.h"
#include "scheduled/stored.h"
#include "scheduled/task.h"
#include "threads/ops.h"
#include "types/thread.h"

namespace morvellan::commands {

namespace stored = morvellan_server::scheduled::stored;

ms::Status register_scheduled_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body("save_scheduled_task",
                          handler(state<ms::Server>("server"), arg<ms::scheduled::ScheduledTask>("task"),
                                  [](ServerRef s, ms::scheduled::ScheduledTask task) {
                                      return stored::save_task(*s->store, std::move(task));
                                  })));
    MV_TRY(table.set_body("remove_scheduled_task", handler(state<ms::Server>("server"), arg<std::string>("id"),
                                                           [](ServerRef s, const std::string& id) {
                                                               return stored::delete_task(*s->store, id);
                                                           })));
    // Started here and now, whatever the schedule says and whether or not the task is enabled.
    MV_TRY(table.set_body("run_scheduled_task", handler(state<ms::Server>("server"), arg<std::string>("id"),
                                                        [](ServerRef s, const std::string& id) {
                                                            return ms::scheduled::run_scheduled_task(
                                                                ms::threads::ops::scheduler_services(*s), id);
                                                        })));
    // An unreadable store lists nothing; load_tasks has logged why.
    return table.set_body("list_scheduled_tasks", handler(state<ms::Server>("server"),
                                                          [](ServerRef s) { return stored::load_tasks(*s->store); }));
}

}  // namespace morvellan::commands
