#include "threads/title/title.h"

#include <utility>

#include "logging/thread.h"

namespace morvellan_server::threads::title {

void spawn_title_job(TitleJob job) {
    logging::spawn_detached("title", kLogTarget, [job = std::move(job)]() mutable { run_title_job(std::move(job)); });
}

void run_title_job(TitleJob job) { (void)job; }

}  // namespace morvellan_server::threads::title
