/*
 * Builds the shared table from its options and answers lookups on it: which back end serves a
 * spec, which limiter an account uses, and what the lanes and limiters look like now. A spec is
 * split into provider and model, the vendor source turns these into a back end, and the back end's
 * account key picks the group whose limiter bounds the calls. Groups are made lazily under the
 * groups lock, which also settles whether a capacity can still be registered. Views of lanes come
 * from live state when there is any, and from the stored record otherwise.
 */
#include "qiv/model/lanes/lane_table.hpp"

#include <algorithm>

#include "qiv/model/accounts.hpp"
#include "qiv/model/cli/client.hpp"

namespace qiv::model {

// While accounts are installed their answer is final, even when it is null; the command-line
// factory is asked only when there are none.
SharedBackend DefaultVendorSource::backend_for(std::string_view provider, std::string_view model) const {
  if (auto accounts = model_accounts()) return accounts->backend_for(provider, model);
  return cli::session_model_create(provider, model);
}

// Capacities stay empty, and the clock and client maker keep their defaults.
LaneTableOptions LaneTableOptions::from_env(const Environment& env) {
  LaneTableOptions options;
  options.store = std::make_shared<MemoryLaneStore>();
  options.vendors = std::make_shared<DefaultVendorSource>();
  options.settings = LaneSettings::from_env(env);
  return options;
}

// Works on its own copy of the options, so a caller that passes an lvalue keeps its old store.
LaneTableOptions LaneTableOptions::with_store(LaneTableOptions options, SharedLaneStore store) {
  options.store = std::move(store);
  return options;
}

std::shared_ptr<LaneTable> LaneTable::create(LaneTableOptions options) {
  return std::make_shared<LaneTable>(Passkey{}, std::move(options));
}

// Replaces each empty store, vendor source, clock or client maker with its default, so the other
// methods use these members without null checks.
LaneTable::LaneTable(Passkey, LaneTableOptions options)
    : store_(options.store ? std::move(options.store) : std::make_shared<MemoryLaneStore>()),
      vendors_(options.vendors ? std::move(options.vendors) : std::make_shared<DefaultVendorSource>()),
      settings_(options.settings),
      clock_(options.clock ? std::move(options.clock) : system_clock()),
      make_client_(options.make_client ? std::move(options.make_client) : ClientMaker(model_client_create)),
      background_(std::make_shared<ThreadSet>()) {
  auto capacities = capacities_.lock();
  for (auto& [key, config] : options.capacities) capacities->insert_or_assign(key, config);
}

LaneTable::~LaneTable() {
  // Lanes may outlive the table; from now on they leave the vendor sessions
  // of abandoned calls to the back end instead of closing them.
  background_->shutdown();
}

// The groups lock is held through the insert. Without it, lane_group could build the group between
// the check and the insert, and a capacity reported as registered would never reach the limiter.
bool LaneTable::register_capacity(std::string_view account_key, CapacityConfig config) {
  auto groups = groups_.lock();
  if (auto it = groups->find(account_key); it != groups->end()) return it->second->limiter->config() == config;
  auto capacities = capacities_.lock();
  capacities->insert_or_assign(std::string(account_key), config);
  return true;
}

// Lookup and creation happen under one hold of the groups lock, so two threads asking for a new
// key get the same group. Two limiters for one account would each grant the full capacity.
SharedLaneGroup LaneTable::lane_group(std::string_view account_key) {
  auto groups = groups_.lock();
  if (auto it = groups->find(account_key); it != groups->end()) return it->second;
  CapacityConfig config;
  {
    auto capacities = capacities_.lock();
    auto it = capacities->find(account_key);
    // The config is copied into the limiter below, so the capacities map matters only until the
    // group exists.
    config = it != capacities->end() ? it->second : provider_capacity(account_key);
  }
  auto group = std::make_shared<LaneGroup>(std::make_shared<CapacityLimiter>(std::string(account_key), config, clock_));
  groups->emplace(std::string(account_key), group);
  return group;
}

bool LaneTable::serves(std::string_view spec) const { return backend_for(spec) != nullptr; }

SharedBackend LaneTable::backend_for(std::string_view spec) const {
  const SpecParts parts = split_spec(spec);
  return vendors_->backend_for(parts.provider, parts.model);
}

// The limiter is chosen by the back end's account key, not by the provider in the spec:
// "claude:opus" can be served by the account "claude~work" and then shares permits with that
// account's lanes.
SharedClient LaneTable::stateless_client(std::string_view spec) {
  const SpecParts parts = split_spec(spec);
  SharedBackend backend = vendors_->backend_for(parts.provider, parts.model);
  // Checked before the factory is asked, so a spec without a session back end builds nothing and
  // creates no group.
  if (!backend) return nullptr;
  SharedLimiter limiter = lane_group(backend->account_key())->limiter;
  // A spec without a model, such as "claude", reaches the factory as no model rather than as an
  // empty name.
  const std::optional<std::string> model =
      parts.model.empty() ? std::nullopt : std::optional<std::string>(parts.model);
  SharedClient inner;
  // A factory error is dropped here, since the back end already in hand can still serve the work.
  if (auto made = make_client_(parts.provider, model)) {
    inner = std::move(*made);
  } else {
    inner = std::make_shared<OneShotClient>(std::move(backend));
  }
  return std::make_shared<LimitedClient>(std::move(inner), std::move(limiter));
}

namespace {

SessionSnapshot stored_snapshot(std::string_view key, const LaneRecord& record, const LaneSettings& settings) {
  SessionSnapshot snap;
  snap.lane = std::string(key);
  snap.model = record.model;
  // The stored record does not hold the account key, so the provider part stands in:
  // "claude~work:opus" gives "claude~work".
  snap.account = split_spec(record.model).provider;
  snap.vendor = record.vendor;
  // A record still marked in flight was saved before a call whose end was not recorded, so its
  // session is not shown as idle, though the vendor id is still reported.
  snap.state = record.vendor && !record.in_flight ? SessionState::idle : SessionState::closed;
  snap.context_tokens = record.context_tokens;
  snap.max_context_tokens = settings.max_context_tokens;
  snap.turns = record.turns;
  snap.calls = record.calls;
  snap.opens = record.opens;
  snap.rotations = record.rotations;
  snap.sent_tokens = record.sent_tokens;
  snap.saved_tokens = record.saved_tokens;
  snap.last_used_ms = record.last_used_ms;
  return snap;
}

}  // namespace

std::optional<SessionSnapshot> LaneTable::snapshot(std::string_view key) {
  {
    // The inner block frees the lanes lock before the store is read, so a slow load does not hold
    // up other users of the table.
    auto lanes = lanes_.lock();
    if (auto it = lanes->find(key); it != lanes->end()) return it->second->snapshot();
  }
  auto record = store_->load(key);
  if (!record) return std::nullopt;
  return stored_snapshot(key, *record, settings_);
}

std::vector<SessionSnapshot> LaneTable::snapshots() {
  // The pointers are copied first so that lane states are locked after the lanes lock is freed.
  // They also keep each lane alive meanwhile. The views are taken one after another, so they do
  // not show a single moment.
  std::vector<std::shared_ptr<ModelSession>> live;
  {
    auto lanes = lanes_.lock();
    for (const auto& [key, lane] : *lanes) live.push_back(lane);
  }
  std::vector<SessionSnapshot> out;
  out.reserve(live.size());
  for (const auto& lane : live) out.push_back(lane->snapshot());
  std::ranges::stable_sort(out, {}, &SessionSnapshot::lane);
  return out;
}

std::vector<CapacitySnapshot> LaneTable::capacity_snapshots() {
  std::vector<CapacitySnapshot> out;
  {
    auto groups = groups_.lock();
    for (const auto& [key, group] : *groups) out.push_back(group->limiter->snapshot());
  }
  std::ranges::stable_sort(out, {}, &CapacitySnapshot::key);
  return out;
}

// ---- The lane's own state ----

ModelSession::ModelSession(Passkey, Setup setup)
    : key_(std::move(setup.key)),
      settings_(setup.settings),
      backend_(std::move(setup.backend)),
      group_(std::move(setup.group)),
      store_(std::move(setup.store)),
      clock_(std::move(setup.clock)),
      background_(std::move(setup.background)),
      state_("lane state", State{std::move(setup.record), std::nullopt, false}) {}

LaneRecord ModelSession::record() const {
  auto state = state_.lock();
  return state->record;
}

bool ModelSession::busy() const {
  auto state = state_.lock();
  return state->busy;
}

SessionSnapshot ModelSession::snapshot() const {
  auto state = state_.lock();
  return snapshot_locked(*state);
}

// The caller must hold the state lock and pass the state it guards; that way the busy flag, the
// counters and the last event belong together.
SessionSnapshot ModelSession::snapshot_locked(const State& state) const {
  const LaneRecord& record = state.record;
  SessionSnapshot snap;
  snap.lane = key_;
  snap.model = backend_->spec();
  snap.account = group_->limiter->key();
  snap.vendor = record.vendor;
  // Busy is tested first, so a lane whose call is running shows busy even when its record holds no
  // vendor session yet.
  snap.state = state.busy ? SessionState::busy : record.vendor ? SessionState::idle : SessionState::closed;
  snap.context_tokens = record.context_tokens;
  snap.max_context_tokens = settings_.max_context_tokens;
  snap.turns = record.turns;
  snap.calls = record.calls;
  snap.opens = record.opens;
  snap.rotations = record.rotations;
  snap.sent_tokens = record.sent_tokens;
  snap.saved_tokens = record.saved_tokens;
  snap.last_used_ms = record.last_used_ms;
  snap.last_event = state.last_event;
  return snap;
}

}  // namespace qiv::model
