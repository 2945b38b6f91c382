// Lanes: one model conversation per conversation or agent, kept by a back end
// on its own side (a vendor session of a SessionBackend) and reused across
// turns, so a conversation does not resend its whole history.
//
// The LaneTable is the one shared table of a runtime: its lanes by key
// ("session/<conversation id>", or the key the orchestrator gives an agent),
// its lane groups by account key (each with the account's CapacityLimiter,
// shared by every lane of the account), the capacities registered for
// account keys, where lane records persist (LaneStore) and which specs have a
// session back end (VendorSource).
//
//   auto options = LaneTableOptions::with_store(LaneTableOptions::from_env(),
//                                               std::make_shared<StoreLaneStore>(store));
//   auto table = LaneTable::create(std::move(options));
//   auto lane = table->find_or_open("session/c1", backend, stop);   // lane_open.hpp
//   ModelReply reply = QIV_TRY(lane->ask(system, messages, tools, stop));  // lane_call.hpp
//   table->expire_idle(stop);                                       // periodic maintenance
//
// A lane (ModelSession) is itself a model client: its asks go through its
// turn gate (one call at a time), a permit of its group's limiter and the
// reuse check (lane_reuse.hpp), and it saves its record before and after
// each call. spec, label, account_revision and the other plain answers are
// its back end's; context_window is lowered to the lane's context limit when
// reuse is on.
//
// Everything that reads time (last use, event stamps, idle expiry, the
// groups' limiters) reads the table's Clock, so tests run on a ManualClock.
// No operation here fails; a lock whose holder failed is fatal.
//
// Lock order: groups map before capacities map; lanes map before a lane's
// state. No lock is held across a call to a back end or a wait for a permit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/model/client.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/model/lanes/lane_record.hpp"
#include "qiv/model/lanes/lane_reuse.hpp"
#include "qiv/model/lanes/session_events.hpp"
#include "qiv/model/limiter.hpp"
#include "qiv/model/session_backend.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::model {

class ModelSession;
class LaneTable;

// The shared entry of one account key: its limiter (whose max_sessions bounds
// the vendor sessions of the key's lanes) and its lanes, oldest first.
struct LaneGroup {
  explicit LaneGroup(SharedLimiter limiter_) : limiter(std::move(limiter_)) {}

  const SharedLimiter limiter;
  Guarded<std::vector<std::weak_ptr<const ModelSession>>> lanes{"lane group"};
};

using SharedLaneGroup = std::shared_ptr<LaneGroup>;

// Which specs have a session back end.
class VendorSource {
 public:
  virtual ~VendorSource() = default;
  // The back end serving (provider, model), or null.
  virtual SharedBackend backend_for(std::string_view provider, std::string_view model) const = 0;
};

// The model accounts' back ends (accounts.hpp): the command-line tools
// "claude" and "codex" and their account forms; null for every other
// provider, and for all of them while no accounts are installed.
class DefaultVendorSource final : public VendorSource {
 public:
  SharedBackend backend_for(std::string_view provider, std::string_view model) const override;
};

// Builds a plain model client for a spec; the provider factory by default.
using ClientMaker = std::function<ClientResult(std::string_view provider, const std::optional<std::string>& model)>;

struct LaneTableOptions {
  std::map<std::string, CapacityConfig> capacities;  // registered capacities of account keys
  SharedLaneStore store;
  std::shared_ptr<const VendorSource> vendors;
  LaneSettings settings;
  std::shared_ptr<const Clock> clock = system_clock();
  ClientMaker make_client;  // empty: model_client_create

  // No capacities, a new MemoryLaneStore, the DefaultVendorSource and the
  // lane settings of the environment.
  static LaneTableOptions from_env(const Environment& env = process_environment());
  static LaneTableOptions with_store(LaneTableOptions options, SharedLaneStore store);
};

enum class SessionState { closed, busy, idle };

// A read-only view of a lane, live or only stored.
struct SessionSnapshot {
  std::string lane;
  std::string model;    // live: the back end's spec; stored: the record's model
  std::string account;  // live: the group's key; stored: the record's provider part
  std::optional<std::string> vendor;
  SessionState state = SessionState::closed;
  std::uint32_t context_tokens = 0;
  std::uint32_t max_context_tokens = 0;
  std::uint32_t turns = 0;
  std::uint64_t calls = 0;
  std::uint64_t opens = 0;
  std::uint64_t rotations = 0;
  std::uint64_t sent_tokens = 0;
  std::uint64_t saved_tokens = 0;
  std::uint64_t last_used_ms = 0;
  std::optional<SessionEvent> last_event;  // none for a stored record
};

class LaneTable : public std::enable_shared_from_this<LaneTable> {
 public:
  struct Passkey {
   private:
    friend class LaneTable;
    Passkey() = default;
  };

  static std::shared_ptr<LaneTable> create(LaneTableOptions options);
  LaneTable(Passkey, LaneTableOptions options);
  LaneTable(const LaneTable&) = delete;
  LaneTable& operator=(const LaneTable&) = delete;
  // Waits for the background closes of abandoned calls still running.
  ~LaneTable();

  // Registers a capacity for an account key whose group does not exist yet
  // (true; a later registration replaces an earlier one). Once the group
  // exists: true when the config equals its limiter's, false otherwise;
  // nothing changes either way.
  bool register_capacity(std::string_view account_key, CapacityConfig config);
  // The key's group, made on first use with the registered capacity, else
  // provider_capacity(key). Groups stay for the table's life.
  SharedLaneGroup lane_group(std::string_view account_key);
  // Whether a session back end serves the spec ("provider:model").
  bool serves(std::string_view spec) const;
  // The session back end the vendor source gives for the spec, or null.
  SharedBackend backend_for(std::string_view spec) const;
  // A client for work that must not enter a lane: the factory's client for
  // the spec (or, when the factory cannot build one, a OneShotClient over the
  // back end), limited by the account's group limiter. Null when no session
  // back end serves the spec.
  SharedClient stateless_client(std::string_view spec);

  // The live lane's view, else one made from the stored record, else none.
  std::optional<SessionSnapshot> snapshot(std::string_view key);
  // Every live lane, by key in byte order.
  std::vector<SessionSnapshot> snapshots();
  // Every group's limiter, by key in byte order.
  std::vector<CapacitySnapshot> capacity_snapshots();

  // Opening, closing and idle expiry: lane_open.hpp.
  std::shared_ptr<ModelSession> find_or_open(std::string_view key, SharedBackend backend, std::stop_token stop);
  void close_lane(std::string_view key, std::stop_token stop);
  std::uint64_t expire_idle(std::stop_token stop);

  const LaneSettings& settings() const { return settings_; }
  const SharedLaneStore& store() const { return store_; }
  const std::shared_ptr<const Clock>& clock() const { return clock_; }

 private:
  const SharedLaneStore store_;
  const std::shared_ptr<const VendorSource> vendors_;
  const LaneSettings settings_;
  const std::shared_ptr<const Clock> clock_;
  const ClientMaker make_client_;
  // Closes vendor sessions left by abandoned calls; shared with the lanes.
  const std::shared_ptr<ThreadSet> background_;
  Guarded<std::map<std::string, CapacityConfig, std::less<>>> capacities_{"lane table capacities"};
  Guarded<std::map<std::string, SharedLaneGroup, std::less<>>> groups_{"lane table groups"};
  Guarded<std::map<std::string, std::shared_ptr<ModelSession>, std::less<>>> lanes_{"lane table lanes"};
};

using SharedLaneTable = std::shared_ptr<LaneTable>;

// One lane. Built only by LaneTable::find_or_open; shared by the table and
// its callers. All operations are safe from any thread.
class ModelSession final : public ModelClient {
 public:
  struct Passkey {
   private:
    friend class LaneTable;
    Passkey() = default;
  };
  struct Setup {
    std::string key;
    LaneSettings settings;
    SharedBackend backend;
    SharedLaneGroup group;
    SharedLaneStore store;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<ThreadSet> background;
    LaneRecord record;
  };
  ModelSession(Passkey, Setup setup);

  const std::string& key() const { return key_; }
  const LaneSettings& lane_settings() const { return settings_; }
  const SharedBackend& backend() const { return backend_; }
  const SharedLaneGroup& group() const { return group_; }

  // A copy of the record as it is now.
  LaneRecord record() const;
  bool busy() const;
  SessionSnapshot snapshot() const;

  // The reuse check for a request, on the record as it is now (lane_reuse.hpp).
  LanePlan plan_turn(std::string_view system, Messages messages, Tools tools) const;

  // Makes an event of the record as it is now, keeps it as the last event
  // and hands it to the observer (session_events.hpp).
  void emit(SessionEventKind kind) const;
  // Replaces the observer; later events go only to the new one.
  void set_observer(SharedObserver observer) const;

  // ---- ModelClient (lane_call.hpp) ----
  bool enforces_permissions() const override { return backend_->enforces_permissions(); }
  bool streams_text() const override { return backend_->streams_text(); }
  // A lane already belongs to one conversation.
  [[nodiscard]] BindResult bind(std::string_view) const override { return SharedClient{}; }
  [[nodiscard]] ReplyResult ask(std::string_view system, Messages messages, Tools tools, std::stop_token stop) const override;
  [[nodiscard]] ReplyResult ask_streamed(std::string_view system, Messages messages, Tools tools, const TextSink& sink,
                           std::stop_token stop) const override;
  // The back end's search, directly: no turn gate, no permit, no record change.
  [[nodiscard]] SearchResult web_search(std::string_view query, std::size_t max_results, std::stop_token stop) const override {
    return backend_->web_search(query, max_results, std::move(stop));
  }
  bool generates_images() const override { return false; }
  bool accepts_pictures() const override { return backend_->accepts_pictures(); }
  std::optional<std::uint32_t> context_window() const override;
  bool keeps_conversation() const override { return backend_->keeps_conversation(); }
  std::string label() const override { return backend_->label(); }
  std::string spec() const override { return backend_->spec(); }
  std::uint64_t account_revision() const override { return backend_->account_revision(); }

 private:
  friend class LaneTable;
  friend class TurnGuard;
  friend void retire_lane(const ModelSession& lane, std::string_view reason, std::stop_token stop);

  struct State {
    LaneRecord record;
    std::optional<SessionEvent> last_event;
    bool busy = false;
  };
  enum class Retired { ended, no_session, kept };
  using RetireCheck = std::function<bool(const State&)>;

  // Ends the vendor session for `reason` when the lane holds one and `check`
  // (when given) still passes under the lane's lock: the record is reset and
  // saved, a "released" event emitted, and the vendor session closed unless
  // the lane keeps files.
  // `reopen` is the reason the record gives its next call.
  Retired retire(std::string_view reason, std::stop_token stop, const RetireCheck& check = {},
                 OpenReason reopen = OpenReason::released) const;
  // Holds a vendor session, runs no call and was last used more than the
  // idle setting before `now_ms`.
  bool idle_at(const State& state, std::uint64_t now_ms) const;
  [[nodiscard]] ReplyResult lane_ask(std::string_view system, Messages messages, Tools tools, const TextSink* sink,
                       std::stop_token stop) const;
  void make_room(std::stop_token stop) const;
  // What an abandoned call leaves: see TurnGuard.
  void release_abandoned(const std::optional<std::string>& vendor) const;
  SessionSnapshot snapshot_locked(const State& state) const;
  void save_locked(const State& state) const { store_->save(key_, state.record); }
  std::uint64_t now_ms() const { return clock_->unix_ms(); }

  const std::string key_;
  const LaneSettings settings_;
  const SharedBackend backend_;
  const SharedLaneGroup group_;
  const SharedLaneStore store_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<ThreadSet> background_;
  mutable Guarded<State> state_;
  // One call at a time, in arrival order.
  mutable CancellableMutex turn_gate_;
  mutable Guarded<SharedObserver> observer_{"lane observer"};
};

using SharedLane = std::shared_ptr<ModelSession>;

}  // namespace qiv::model

template <>
struct qiv::rec::EnumForm<qiv::model::SessionState> {
  static constexpr std::string_view names[] = {"closed", "busy", "idle"};
};

template <>
struct qiv::rec::Form<qiv::model::SessionSnapshot> {
  using S = qiv::model::SessionSnapshot;
  static constexpr std::string_view name = "SessionSnapshot";
  static constexpr auto fields = Table{
      required("lane", &S::lane),
      required("model", &S::model),
      required("account", &S::account),
      optional("vendor", &S::vendor, always),
      required("state", &S::state),
      required("context_tokens", &S::context_tokens),
      required("max_context_tokens", &S::max_context_tokens),
      required("turns", &S::turns),
      required("calls", &S::calls),
      required("opens", &S::opens),
      required("rotations", &S::rotations),
      required("sent_tokens", &S::sent_tokens),
      required("saved_tokens", &S::saved_tokens),
      required("last_used_ms", &S::last_used_ms),
      optional("last_event", &S::last_event, always),
  };
};
