#include "qiv/orchestrate/state/events.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/records.hpp"

namespace qiv::orchestrate {

namespace {

// Group changes and streamed text of a turn are for live listeners only.
bool is_stored(const EventKind& kind) {
  if (std::holds_alternative<ev::Group>(kind)) return false;
  const auto* agent = std::get_if<ev::Agent>(&kind);
  return !agent || !std::holds_alternative<runtime::event::TextDelta>(agent->event);
}

// The log keeps only the newest step of a work item's log; the whole item
// went to the listeners already.
void keep_last_work_step(const EventKind& kind, Json& written) {
  if (!std::holds_alternative<ev::Work>(kind)) return;
  auto item = written.find("item");
  if (item == written.end() || !item->is_object()) return;
  auto log = item->find("log");
  if (log == item->end() || !log->is_array() || log->size() < 2) return;
  Json last = Json::array({log->back()});
  *log = std::move(last);
}

}  // namespace

void OrchEvents::emit(EventKind kind) {
  auto event = std::make_shared<OrchEvent>(OrchEvent{0, orch_.now_ms(), orch_.project_.id, std::move(kind)});

  std::optional<Json> written;
  if (is_stored(event->kind)) {
    if (auto encoded = write_orch_event(*event); !encoded) {
      log::warn(kOrchestratorLog, "could not encode an orchestration event: " + encoded.error().message);
    } else {
      written = std::move(*encoded);
      keep_last_work_step(event->kind, *written);
    }
  }

  // Numbered and sent as one step: two emitters could otherwise send in the
  // opposite order to the one the store numbered them in.
  std::lock_guard emitting(orch_.emit_mutex_);
  if (written) {
    if (auto seq = store::store_event_append(*orch_.store_, orch_.event_stream_, *written); !seq) {
      log::warn(kOrchestratorLog, "could not store an orchestration event: " + seq.error().full_text());
    } else {
      event->seq = static_cast<std::uint64_t>(*seq);
    }
  }

  // Dropped when the feed has been closed; kept for nobody when nobody
  // listens (a new listener starts with the next event).
  orch_.events_.send(std::move(event));
}

OrchEventFeed OrchEvents::subscribe() const { return orch_.events_.subscribe(); }

}  // namespace qiv::orchestrate
