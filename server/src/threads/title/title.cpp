#include "threads/title/title.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include "events/event_lines.h"
#include "events/server_event.h"
#include "logging/thread.h"
#include "persistence/store/chat_changes.h"
#include "persistence/store/store.h"
#include "threads/title/generate.h"
#include "threads/title/text.h"
#include "utf8/space.h"

namespace morvellan_server::threads::title {

namespace {

std::atomic<std::size_t> running{0};

}  // namespace

void spawn_title_job(TitleJob job) {
    running.fetch_add(1);
    logging::spawn_detached("title", kLogTarget, [job = std::move(job)]() mutable {
        // Counted down however the body ends, an escaping exception included.
        struct Done {
            ~Done() { running.fetch_sub(1); }
        } done;
        run_title_job(std::move(job));
    });
}

std::size_t running_title_jobs() { return running.load(); }

void run_title_job(TitleJob job) {
    std::string title = fallback_title(job.message);
    const bool ask = job.generate && !title.starts_with('/') && !utf8::trim_space(job.message).empty();
    if (ask) {
        if (auto generated = generate_title(job.message, job.kind, job.model)) title = std::move(*generated);
    }
    // A chat is never given an empty title: it keeps the one it has.
    if (title.empty()) return;

    const std::shared_ptr<persistence::store::Store> store = job.store.lock();
    const std::shared_ptr<const events::EventSink> sink = job.events.lock();
    if (!store || !sink) return;
    bool changed = false;
    if (!store->update_thread(job.chat_id,
                              persistence::store::changes::generated_title(job.title_before, title, changed)))
        return;
    if (!changed) return;
    const events::ServerEvent event = events::TitleUpdated{std::move(title)};
    events::log_event(job.chat_id, event);
    (*sink)({job.chat_id, event});
}

}  // namespace morvellan_server::threads::title
