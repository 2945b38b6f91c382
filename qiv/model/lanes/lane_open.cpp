#include "qiv/model/lanes/lane_open.hpp"

#include <limits>

namespace qiv::model {

namespace {

// The three properties that tie a lane (and a stored record) to a back end.
struct BackendIdentity {
  std::string spec;
  std::string account;
  std::uint64_t revision = 0;

  static BackendIdentity of(const SessionBackend& backend) {
    return {backend.spec(), backend.account_key(), backend.account_revision()};
  }
  friend bool operator==(const BackendIdentity&, const BackendIdentity&) = default;
};

// The stored record a new lane of `key` starts from.
LaneRecord starting_record(LaneStore& store, std::string_view key, const BackendIdentity& backend) {
  std::optional<LaneRecord> stored = store.load(key);
  if (!stored) return LaneRecord{};
  LaneRecord record = std::move(*stored);
  if (record.in_flight) {
    // The program stopped during a call: what the vendor session holds is
    // unknown, so the lane starts a fresh one.
    record.vendor.reset();
    record.seen.clear();
    record.context_tokens = 0;
    record.turns = 0;
    record.in_flight = false;
    record.reopen = OpenReason::recovered;
  }
  if (record.model.empty()) return record;
  const bool fits = record.model == backend.spec && (record.account.empty() || record.account == backend.account) &&
                    record.account_revision == backend.revision;
  return fits ? record : LaneRecord{};
}

}  // namespace

std::shared_ptr<ModelSession> LaneTable::find_or_open(std::string_view key, SharedBackend backend,
                                                      std::stop_token stop) {
  const BackendIdentity wanted = BackendIdentity::of(*backend);
  auto fits = [&](const ModelSession& lane) { return BackendIdentity::of(*lane.backend()) == wanted; };

  std::shared_ptr<ModelSession> found;
  {
    auto lanes = lanes_.lock();
    if (auto it = lanes->find(key); it != lanes->end()) found = it->second;
  }
  if (found) {
    if (fits(*found)) return found;
    retire_lane(*found, kMovedReason, stop);
  }

  SharedLaneGroup group = lane_group(wanted.account);
  auto lane = std::make_shared<ModelSession>(
      ModelSession::Passkey{}, ModelSession::Setup{.key = std::string(key),
                                                   .settings = settings_,
                                                   .backend = std::move(backend),
                                                   .group = group,
                                                   .store = store_,
                                                   .clock = clock_,
                                                   .background = background_,
                                                   .record = starting_record(*store_, key, wanted)});
  {
    auto lanes = lanes_.lock();
    auto& slot = (*lanes)[std::string(key)];
    // Another caller may have opened the key since the lookup: share its lane
    // rather than let two lanes each start a vendor session for one key.
    if (slot && slot != found && fits(*slot)) return slot;
    slot = lane;
  }
  {
    auto lanes = group->lanes.lock();
    lanes->push_back(lane);
  }
  return lane;
}

void LaneTable::close_lane(std::string_view key, std::stop_token stop) {
  std::shared_ptr<ModelSession> lane;
  {
    auto lanes = lanes_.lock();
    if (auto it = lanes->find(key); it != lanes->end()) {
      lane = std::move(it->second);
      lanes->erase(it);
    }
  }
  if (lane) retire_lane(*lane, kClosedReason, stop);
  store_->remove(key);
}

std::uint64_t LaneTable::expire_idle(std::stop_token stop) {
  std::vector<std::shared_ptr<ModelSession>> live;
  {
    auto lanes = lanes_.lock();
    for (const auto& [key, lane] : *lanes) live.push_back(lane);
  }
  const std::uint64_t now = clock_->unix_ms();
  std::uint64_t count = 0;
  for (const auto& lane : live) {
    // Checked under the lane's own lock at the moment of retirement, so a
    // lane whose call started after the scan keeps its vendor session.
    auto still_idle = [&](const ModelSession::State& state) { return lane->idle_at(state, now); };
    // The record says "idle" from the one save of the retirement on, so a
    // call that starts right after it cannot be overwritten by a second save.
    if (lane->retire(kIdleReason, stop, still_idle, OpenReason::idle) == ModelSession::Retired::ended) ++count;
  }
  return count;
}

bool ModelSession::idle_at(const State& state, std::uint64_t now_ms) const {
  if (!state.record.vendor || state.busy) return false;
  const std::uint64_t since = now_ms > state.record.last_used_ms ? now_ms - state.record.last_used_ms : 0;
  constexpr std::uint64_t max_seconds = std::numeric_limits<std::uint64_t>::max() / 1000;
  if (settings_.idle_seconds > max_seconds) return false;
  return settings_.idle_seconds * 1000 < since;
}

ModelSession::Retired ModelSession::retire(std::string_view reason, std::stop_token stop, const RetireCheck& check,
                                           OpenReason reopen) const {
  std::string vendor;
  {
    auto state = state_.lock();
    LaneRecord& record = state->record;
    if (!record.vendor) return Retired::no_session;
    if (check && !check(*state)) return Retired::kept;
    vendor = std::move(*record.vendor);
    record.vendor.reset();
    record.reopen = reopen;
    record.context_tokens = 0;
    record.turns = 0;
    record.seen.clear();
    save_locked(*state);
  }
  emit(SessionReleased{std::string(reason)});
  if (!settings_.keep_files) backend_->close_vendor_session(vendor, std::move(stop));
  return Retired::ended;
}

void retire_lane(const ModelSession& lane, std::string_view reason, std::stop_token stop) {
  (void)lane.retire(reason, std::move(stop));
}

}  // namespace qiv::model
