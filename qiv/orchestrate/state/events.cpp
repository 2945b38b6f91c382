#include "qiv/orchestrate/state/events.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "qiv/core/log.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/runtime/events/harness_event.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/txn_ops.hpp"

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

// A row number for the event, or the reason it has none; an event the log
// could not take is still sent.
void number(OrchEvent& event, const std::expected<std::int64_t, store::StoreError>& seq) {
  if (!seq) {
    log::warn(kOrchestratorLog, "could not store an orchestration event: " + seq.error().full_text());
  } else {
    event.seq = static_cast<std::uint64_t>(*seq);
  }
}

}  // namespace

struct OrchEvents::Stamped {
  std::shared_ptr<OrchEvent> event;
  std::optional<Json> written;
};

OrchEvents::Stamped OrchEvents::stamp(EventKind kind) const {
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
  return Stamped{std::move(event), std::move(written)};
}

void OrchEvents::append_and_send(Stamped stamped) {
  if (stamped.written) {
    number(*stamped.event, store::store_event_append(*orch_.store_, orch_.event_stream_, *stamped.written));
  }

  // Dropped when the feed has been closed; kept for nobody when nobody
  // listens (a new listener starts with the next event).
  orch_.events_.send(std::move(stamped.event));
}

void OrchEvents::emit(EventKind kind) {
  auto stamped = stamp(std::move(kind));
  // Numbered and sent as one step: two emitters could otherwise send in the
  // opposite order to the one the store numbered them in.
  std::lock_guard emitting(orch_.emit_mutex_);
  append_and_send(std::move(stamped));
}

void OrchEvents::emit_entering(const std::function<void()>& enter, std::vector<EventKind> kinds) {
  std::lock_guard emitting(orch_.emit_mutex_);
  enter();
  // Stamped after the entering, so that their time is not before it.
  for (auto& kind : kinds) append_and_send(stamp(std::move(kind)));
}

std::expected<void, OrchError> OrchEvents::emit_committing(
    const std::function<std::expected<std::vector<EventKind>, OrchError>(store::StoreTxn&)>& write,
    const std::function<void()>& enter) {
  std::lock_guard emitting(orch_.emit_mutex_);
  std::vector<Stamped> stamped;
  QIV_TRY(store::store_guarded_txn(*orch_.store_, orch_.project_.id,
                                   [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
                                     auto kinds = QIV_TRY(write(tx));
                                     for (auto& kind : kinds) {
                                       auto& one = stamped.emplace_back(stamp(std::move(kind)));
                                       if (one.written) {
                                         number(*one.event,
                                                store::store_tx_event_append(tx, orch_.event_stream_, *one.written));
                                       }
                                     }
                                     return {};
                                   }));
  enter();
  for (auto& one : stamped) orch_.events_.send(std::move(one.event));
  return {};
}

OrchEventFeed OrchEvents::subscribe() const { return orch_.events_.subscribe(); }

OrchEvents Orchestrator::events() { return OrchEvents(*this); }

}  // namespace qiv::orchestrate
