#include "qiv/model/lanes/session_events.hpp"

#include "qiv/core/record_define.hpp"
#include "qiv/model/lanes/lane_table.hpp"

namespace qiv::model {

void ModelSession::emit(SessionEventKind kind) const {
  SessionEvent event;
  {
    auto state = state_.lock();
    event.lane = key_;
    event.vendor = state->record.vendor;
    event.context_tokens = state->record.context_tokens;
    event.at_ms = now_ms();
    event.kind = std::move(kind);
    state->last_event = event;
  }
  SharedObserver observer;
  {
    auto slot = observer_.lock();
    observer = *slot;
  }
  // Outside every lock of the lane: the observer may read the lane.
  if (observer && *observer) (*observer)(event);
}

void ModelSession::set_observer(SharedObserver observer) const {
  auto slot = observer_.lock();
  *slot = std::move(observer);
}

void ModelSession::release_abandoned(const std::optional<std::string>& vendor) const {
  {
    auto state = state_.lock();
    state->busy = false;
    LaneRecord& record = state->record;
    record.in_flight = false;
    record.vendor.reset();
    record.reopen = OpenReason::cancelled;
    record.context_tokens = 0;
    record.turns = 0;
    record.seen.clear();
    record.last_used_ms = now_ms();
    save_locked(*state);
  }
  emit(SessionReleased{"cancelled"});
  if (!vendor || settings_.keep_files) return;
  // The caller has gone: the close runs on its own, and is skipped once the
  // table has shut its background work down.
  (void)background_->spawn("qiv-lane-close", [backend = backend_, id = *vendor](std::stop_token stop) {
    backend->close_vendor_session(id, stop);
  });
}

TurnGuard::~TurnGuard() {
  if (!completed_) lane_.release_abandoned(vendor_);
}

}  // namespace qiv::model

QIV_RECORD_DEFINE(qiv::model::SessionEvent);
