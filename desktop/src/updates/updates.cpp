#include "updates/updates.h"

namespace morvellan::updates {

void run_schedule(const command_table::AppHandle&) {}

void install_pending(Updates&) {}

}  // namespace morvellan::updates
