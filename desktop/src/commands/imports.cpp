#include "commands/imports.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "import/records.h"
#include "import/run.h"
#include "types/import_source.h"

namespace morvellan::commands {

using ms::types::ImportSource;

ms::Status register_import_commands(command_table::CommandTable& table) {
    MV_TRY(table.set_body(
        "scan_imports",
        handler(state<ms::Server>("server"), arg<ImportSource>("kind"), [](ServerRef s, ImportSource kind) {
            return support::run_blocking([s, kind] { return ms::import::scan({*s->store, s->chats_dir}, kind); });
        })));
    return table.set_body("import_threads",
                          handler(state<ms::Server>("server"), arg<std::vector<ImportSource>>("kinds"),
                                  [](ServerRef s, std::vector<ImportSource> kinds) {
                                      return support::run_blocking([s, kinds = std::move(kinds)] {
                                          return ms::import::run_import({*s->store, s->chats_dir}, kinds);
                                      });
                                  }));
}

}  // namespace morvellan::commands
