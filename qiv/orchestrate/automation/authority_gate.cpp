/*
 * Carries each reserved call of an execution through a stored effect record, using the state
 * shared by the authorities of that execution in this process. check_action tests the grant,
 * reserve_effect counts the call against its limits and writes a prepared record, and
 * start_effect, finish_effect and end_effect move that record on through settle. These methods
 * take the state's mutex first and then work inside one guarded store transaction on rows read
 * there. The claimed set tells calls live in this process from records left behind by an earlier
 * one, which verify reconciles with the stored calls. The caller must store the invocation before
 * start_effect and its result before finish_effect.
 */
#include "qiv/orchestrate/automation/authority_gate.hpp"

#include <filesystem>
#include <map>
#include <tuple>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/automation/execution_authority.hpp"
#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/automation/frozen_grant.hpp"
#include "qiv/orchestrate/limits.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/effect.hpp"
#include "qiv/orchestrate/records/orch_refuse.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/store/txn_quota.hpp"

namespace qiv::orchestrate {
namespace {

using RegistryKey = std::tuple<std::string, std::string, std::string>;

// States are held weakly, so an entry does not prolong a state's life: once the last authority of
// an execution goes, its stop reason and claims go with it.
struct Registry {
  // Guards only the map; what is inside a state is guarded by that state's own mutex.
  std::mutex mutex;
  std::map<RegistryKey, std::weak_ptr<ExecutionAuthorityState>> states;
};

// The function-local static is built on first use, and the language makes that initialization
// thread-safe.
Registry& registry() {
  static Registry instance;
  return instance;
}

std::uint64_t wall_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A call that reports no external effect is not unconfirmed.
bool is_unconfirmed(const Invocation& call) {
  return call.effect && call.effect->state == ExternalEffectState::unconfirmed;
}

// What a completed call leaves an effect as: a change that failed or whose
// outside effect is not confirmed is uncertain.
EffectPhase settled_phase(const Invocation& call) {
  const bool doubtful = call.status != InvocationStatus::ok || is_unconfirmed(call);
  // Only a mutate call can end uncertain: a failed read is confirmed, while a change with status
  // ok is still uncertain when its external effect is unconfirmed. Any status other than ok counts
  // as doubtful, so callers pass finished calls or handle the others first, as end_effect does.
  return call.risk == RiskTier::mutate && doubtful ? EffectPhase::uncertain : EffectPhase::confirmed;
}

std::string quota_key(std::string_view action, std::uint64_t window_ms) {
  // The window length is part of the key but the execution is not: executions granted the same
  // action with the same window use the same key, and a different window gets a counter of its
  // own.
  return "automation:" + digest_of_json(Json::array({"v1", std::string(action), window_ms}));
}

// Lists the stored effects and keeps those of the given run. Abandoned effects are included, so
// callers that count must skip them.
std::expected<std::vector<Effect>, OrchError> effects_of(store::StoreTxn& tx, std::string_view run) {
  const auto rows = QIV_TRY(orch_store(store::store_tx_record_list_scope(tx, kEffectKind)));
  std::vector<Effect> effects;
  for (auto& effect : QIV_TRY(effects_from_values(rows))) {
    if (effect.run == run) effects.push_back(std::move(effect));
  }
  return effects;
}

// Tells whether the windows an effect was charged to are still the current ones. With a 60000 ms
// window and now at 1700000000000, the remainder is 20000 and the window starts at 1699999980000;
// the charge lapses at 1700000040000, when the computed start no longer equals the stored one.
std::expected<bool, OrchError> quotas_current(store::StoreTxn& tx, const Effect& effect, std::uint64_t now_ms) {
  for (const auto& q : effect.quotas) {
    // The zero test comes first because a zero window would make the remainder a division by zero.
    if (q.window_ms == 0 || now_ms - now_ms % q.window_ms != q.start) return false;
    const auto used = QIV_TRY(orch_store(store::store_tx_quota_used(tx, q.key, q.start)));
    // A missing or zero counter means the charge recorded in the effect is no longer there.
    if (!used || *used == 0) return false;
  }
  return true;
}

// An empty optional means no such call is stored; a store failure arrives as the error instead.
std::expected<std::optional<Invocation>, OrchError> stored_call(store::StoreTxn& tx, std::string_view scope,
                                                                std::string_view id) {
  return orch_store(store::store_tx_invocation_get(tx, scope, id));
}

// True for an effect that was reserved or started but that no live call in this process holds,
// such as one left by a process that ended midway. Its outcome is unknown until the stored call is
// read.
bool unclaimed_open(const Effect& effect, const std::set<std::string, std::less<>>& claimed) {
  return (effect.phase == EffectPhase::prepared || effect.phase == EffectPhase::running) &&
         !claimed.contains(effect.invocation);
}

}  // namespace

std::expected<std::shared_ptr<ExecutionAuthority>, OrchError> ExecutionAuthority::open(
    std::shared_ptr<store::Store> store, std::string project, std::string runtime_token, std::string execution,
    bool acts_as_general, std::function<std::uint64_t()> now_ms) {
  std::error_code error;
  // Resolving links and relative parts makes two spellings of one folder give the same registry
  // key. It needs the folder to exist, so a removed store fails here.
  const auto root = std::filesystem::canonical(store->root(), error);
  if (error) return std::unexpected(orch_store_error(store::io_error(error, store->root().string())));
  std::shared_ptr<ExecutionAuthorityState> state;
  {
    auto& r = registry();
    // Held over both lookup and insertion, so two simultaneous opens cannot create separate states
    // for one execution.
    std::lock_guard lock(r.mutex);
    const RegistryKey key{root.string(), project, execution};
    if (auto it = r.states.find(key); it != r.states.end()) state = it->second.lock();
    if (!state) {
      // Expired entries are swept only when a new state is needed, which keeps the map from
      // growing with finished executions.
      std::erase_if(r.states, [](const auto& entry) { return entry.second.expired(); });
      state = std::make_shared<ExecutionAuthorityState>();
      r.states.insert_or_assign(key, state);
    }
  }
  if (!now_ms) now_ms = wall_ms;
  // make_shared needs a public constructor; the private Passkey type marks it as meant for these
  // factories. The registry key holds copies of the project and execution, so moving them here
  // leaves it intact.
  return std::make_shared<ExecutionAuthority>(Passkey{}, std::move(store), std::move(project), std::move(runtime_token),
                                              std::move(execution), acts_as_general, std::move(state),
                                              std::move(now_ms));
}

std::expected<std::shared_ptr<ExecutionAuthority>, OrchError> ExecutionAuthority::open(Orchestrator& orch,
                                                                                     std::string execution,
                                                                                     bool acts_as_general) {
  // This pointer addresses the store but shares ownership of the orchestrator. The clock below
  // captures the orchestrator as well, and the owner id serves as the runtime token.
  std::shared_ptr<store::Store> store(orch.upgrade_self(), &orch.store());
  return open(std::move(store), orch.project_id(), orch.owner_id(), std::move(execution), acts_as_general,
              [self = orch.upgrade_self()] { return self->now_ms(); });
}

ExecutionAuthority::ExecutionAuthority(Passkey, std::shared_ptr<store::Store> store, std::string project,
                                       std::string runtime_token, std::string execution, bool acts_as_general,
                                       std::shared_ptr<ExecutionAuthorityState> state,
                                       std::function<std::uint64_t()> now_ms)
    : store_(std::move(store)),
      project_(std::move(project)),
      runtime_token_(std::move(runtime_token)),
      execution_(std::move(execution)),
      general_(acts_as_general),
      state_(std::move(state)),
      now_ms_(std::move(now_ms)) {}

// The caller must hold the state's mutex. Methods already inside the lock call this instead of
// stop, which would lock the same non-recursive mutex again.
void ExecutionAuthority::stop_locked(const std::string& reason) {
  if (!state_->stop_reason) state_->stop_reason = reason;
}

void ExecutionAuthority::stop(std::string reason) {
  std::lock_guard lock(state_->mutex);
  stop_locked(reason);
}

std::optional<std::string> ExecutionAuthority::stop_reason() const {
  std::lock_guard lock(state_->mutex);
  return state_->stop_reason;
}

// Confirms that this runtime still holds the execution, then tests the action against the frozen
// grant. Nothing is reserved here, so an action that will run still has to pass reserve_effect.
std::expected<bool, OrchError> ExecutionAuthority::check_action(std::string_view action, const Json& input,
                                                                const std::optional<runtime::ActionDescriptor>& live) {
  std::lock_guard lock(state_->mutex);
  if (state_->stop_reason) return orch_refused(*state_->stop_reason);
  const ExecutionClaim claim{project_, execution_, runtime_token_};
  auto result = store::store_guarded_txn(*store_, project_, [&](store::StoreTxn& tx) -> std::expected<bool, OrchError> {
    const Run run = QIV_TRY(automation_run_authority_check(tx, claim));
    if (live) {
      const auto allowed = QIV_TRY(check_action_grant(run, action, input, *live, general_));
      return needs_live_approval(run, allowed, *live);
    }
    QIV_TRY(internal_read_check(run, action, input));
    // Counted in the same transaction as the check. reserve_effect adds these reads to the effects
    // when it tests max_calls.
    QIV_TRY(internal_read_count_txn(tx, run, now_ms_()));
    return false;
  });
  // A refusal leaves the execution running; a failure of the store stops it.
  if (!result && result.error().kind != OrchErrorKind::NotAllowed) stop_locked(result.error().message);
  return result;
}

// Admits one call: first its identity, then an earlier reservation to resume, then grant, limits
// and quotas, and last the prepared record. Apart from a claimed id or an exact repeat, a failure
// here stops the whole execution, unlike a refusal from check_action.
std::expected<void, OrchError> ExecutionAuthority::reserve_effect(std::string_view scope, const Invocation& call) {
  std::lock_guard lock(state_->mutex);
  if (state_->stop_reason) return orch_refused(*state_->stop_reason);
  // Returns before the transaction, so a second attempt on a live call is refused without stopping
  // the execution.
  if (state_->claimed.contains(call.id)) return orch_refused("another execution already claimed this action");
  const ExecutionClaim claim{project_, execution_, runtime_token_};
  const std::string digest = invocation_effect_digest(call);
  // Set inside the transaction and read after it, to tell a harmless repeat from an id reused for
  // something else.
  bool repeat = false;
  auto reserved = store::store_guarded_txn(*store_, project_, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    const Run run = QIV_TRY(automation_run_authority_check(tx, claim));
    QIV_TRY(task_record_load_for_step(tx, claim, run, scope));
    auto stored = QIV_TRY(stored_call(tx, scope, call.id));
    if (stored) {
      const std::string stored_digest = invocation_effect_digest(*stored);
      // A stored call may be reserved only while it waits for approval with unchanged content; any
      // other status means this id has already been used.
      if (stored->status != InvocationStatus::pending_approval || stored_digest != digest) {
        repeat = stored_digest == digest && stored->descriptor == call.descriptor && stored->work == call.work;
        return orch_refused("the invocation identity was already used");
      }
    }
    const std::uint64_t now = now_ms_();
    const std::string key = effect_record_id(execution_, call.id);
    if (auto earlier = QIV_TRY(stored_record<Effect>(tx, kEffectKind, key))) {
      // A reservation can be resumed only for the same scope and content, with its call stored and
      // nothing started yet.
      if (earlier->project != scope || !stored || earlier->digest != digest || earlier->phase != EffectPhase::prepared) {
        return orch_refused("this invocation already has an effect reservation");
      }
      if (!QIV_TRY(quotas_current(tx, *earlier, now))) return orch_refused("the pending action's quota reservation expired");
      // Limits and quotas were charged when the record was first written, so resuming charges
      // nothing; the claim is added after the transaction.
      return {};
    }
    const auto frozen = QIV_TRY(frozen_descriptor(run, call.action, general_));
    // The change limits below go by the call's own risk, so it must equal the frozen one or a
    // change labelled as a read would bypass them.
    if (call.risk != frozen.risk) return orch_refused("the action risk changed");
    const AllowedAction allowed = QIV_TRY(check_action_grant(run, call.action, call.input, frozen, general_));
    const auto effects = QIV_TRY(effects_of(tx, execution_));
    std::uint64_t counted = 0, same_action = 0, changes = 0;
    bool unconfirmed = false;
    for (const auto& effect : effects) {
      // Abandoned calls did not run and use up no limit, though they still count in effects.size()
      // against kMaxExecutionEffects below.
      if (effect.phase == EffectPhase::abandoned) continue;
      ++counted;
      if (effect.action == call.action) ++same_action;
      if (effect.risk != RiskTier::mutate) continue;
      ++changes;
      // A change that a live call still holds does not block another one; an uncertain change
      // does, and so does an open one without a holder.
      unconfirmed = unconfirmed || effect.phase == EffectPhase::uncertain || unclaimed_open(effect, state_->claimed);
    }
    const auto& authority = run.revision.draft.authority;
    const std::uint64_t calls = QIV_TRY(meta_calls_in_transaction(tx, execution_));
    // Each comparison is made before this call is added, so reaching a limit refuses. With
    // max_calls 4, two internal reads and two counted effects give 4 >= 4, and the fifth call is
    // turned away.
    if (effects.size() >= kMaxExecutionEffects || calls + counted >= authority.max_calls ||
        same_action >= allowed.per_run) {
      return orch_refused("this execution's call limit was reached");
    }
    if (call.risk == RiskTier::mutate) {
      if (changes >= authority.max_mutations) return orch_refused("this execution's change limit was reached");
      if (unconfirmed) return orch_refused("an earlier change is unconfirmed; review it before making another change");
    }
    const std::uint64_t own_start = QIV_TRY(allowed.quota.window_start(now));
    const std::uint64_t hour_start = QIV_TRY((Quota{kAutomationCallsPerHour, kHourMs}.window_start(now)));
    const std::string own_key = quota_key(call.action, allowed.quota.window_ms);
    // The action's own window is charged first, and a full one short-circuits, leaving the hourly
    // count of all calls untouched.
    const bool taken =
        QIV_TRY(orch_store(store::store_tx_quota_take(tx, own_key, own_start, allowed.quota.count))) &&
        QIV_TRY(orch_store(store::store_tx_quota_take(tx, kAutomationAllCallsQuota, hour_start, kAutomationCallsPerHour)));
    if (!taken) return orch_refused("the automation account limit was reached");
    // The window starts are stored with the effect so that quotas_current can later tell whether
    // the charges still hold.
    Effect effect{execution_,  call.id, std::string(scope), call.action, digest, call.risk, EffectPhase::prepared, now,
                  {{own_key, own_start, allowed.quota.window_ms},
                   {std::string(kAutomationAllCallsQuota), hour_start, kHourMs}}};
    return store_record(tx, kEffectKind, key, effect, true);
  });
  // The claim is made only once the transaction has succeeded, so a failed reservation leaves none
  // behind.
  if (reserved) {
    state_->claimed.insert(call.id);
  } else if (!repeat) {
    stop_locked(reserved.error().message);
  }
  return reserved;
}

// The single transition behind start, finish and end. It does not consult the stop reason, so a
// call already under way can still be settled after the execution has stopped.
std::expected<void, OrchError> ExecutionAuthority::settle(std::string_view scope, const Invocation& call, Target target) {
  std::lock_guard lock(state_->mutex);
  const ExecutionClaim claim{project_, execution_, runtime_token_};
  const std::string digest = invocation_effect_digest(call);
  auto settled = store::store_guarded_txn(*store_, project_, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    std::optional<Run> run;
    // Only starting needs the execution to be still held by this runtime; recording an outcome
    // does not depend on it, and run stays empty then.
    if (target == Target::running) {
      run = QIV_TRY(automation_run_authority_check(tx, claim));
      QIV_TRY(task_record_load_for_step(tx, claim, *run, scope));
    }
    const std::string key = effect_record_id(execution_, call.id);
    auto effect = QIV_TRY(stored_record<Effect>(tx, kEffectKind, key));
    if (!effect) {
      // A call that was not reserved has nothing to abandon, so ending it early succeeds.
      if (target == Target::abandoned) return {};
      return orch_refused("the effect reservation is unavailable");
    }
    if (effect->project != scope || effect->digest != digest) return orch_refused("the effect reservation names another call");
    // Confirmed is final: finishing a second time succeeds and writes nothing.
    if (effect->phase == EffectPhase::confirmed) return {};
    if (target == Target::running) {
      // Requiring both the prepared phase and a live claim keeps one reservation from being
      // started twice, or from being started after a restart without being reserved again.
      if (effect->phase != EffectPhase::prepared || !state_->claimed.contains(call.id)) {
        return orch_refused("this effect was already started or interrupted");
      }
      const auto frozen = QIV_TRY(frozen_descriptor(*run, call.action, general_));
      QIV_TRY(check_action_grant(*run, call.action, call.input, frozen, general_));
      // The caller must already have stored the call as running with the reserved content,
      // otherwise the start is refused.
      auto stored = QIV_TRY(stored_call(tx, scope, call.id));
      if (!stored) return orch_refused("the running invocation is unavailable");
      if (stored->status != InvocationStatus::running || invocation_effect_digest(*stored) != digest) {
        return orch_refused("the running invocation changed");
      }
      // Time may have passed since the reservation, for instance while waiting for approval, so
      // the window is tested again.
      if (!QIV_TRY(quotas_current(tx, *effect, now_ms_()))) return orch_refused("the effect's quota reservation expired");
      effect->phase = EffectPhase::running;
    } else if (target == Target::abandoned) {
      effect->phase = EffectPhase::abandoned;
    } else {
      auto stored = QIV_TRY(stored_call(tx, scope, call.id));
      if (!stored) return orch_refused("the completed invocation is unavailable");
      // The outcome must already be stored: the phase comes from the caller's target, but only a
      // stored ok or failed result with the same digest lets it be written.
      const bool completed = stored->status == InvocationStatus::ok || stored->status == InvocationStatus::failed;
      if (!completed || invocation_effect_digest(*stored) != digest) {
        return orch_refused("the invocation has no matching completed result");
      }
      effect->phase = target == Target::uncertain ? EffectPhase::uncertain : EffectPhase::confirmed;
    }
    return store_record(tx, kEffectKind, key, *effect, false);
  });
  // The claim is dropped even when the transaction failed. The record then stays open without a
  // holder, which makes unclaimed_open block later changes.
  if (target != Target::running) state_->claimed.erase(call.id);
  if (!settled) {
    stop_locked(settled.error().message);
  } else if (target == Target::uncertain) {
    stop_locked(std::string(kUnconfirmedStop));
  }
  return settled;
}

std::expected<void, OrchError> ExecutionAuthority::start_effect(std::string_view scope, const Invocation& call) {
  return settle(scope, call, Target::running);
}

// Maps the finished call to its phase, so a failed or unconfirmed change also sets the stop reason
// in settle.
std::expected<void, OrchError> ExecutionAuthority::finish_effect(std::string_view scope, const Invocation& call) {
  return settle(scope, call, settled_phase(call) == EffectPhase::uncertain ? Target::uncertain : Target::confirmed);
}

// Ends a call on whatever path it left. One that did not start is abandoned, which frees its place
// in the run's limits but returns no quota.
std::expected<void, OrchError> ExecutionAuthority::end_effect(std::string_view scope, const Invocation& call,
                                                              bool started) {
  if (!started) return settle(scope, call, Target::abandoned);
  const bool completed = call.status == InvocationStatus::ok || call.status == InvocationStatus::failed;
  // A started call that is neither ok nor failed may have done part of its work, so even a read
  // counts as uncertain. settle still demands a stored completed result; without one it refuses,
  // and that refusal stops the execution.
  const bool uncertain = !completed || settled_phase(call) == EffectPhase::uncertain;
  return settle(scope, call, uncertain ? Target::uncertain : Target::confirmed);
}

std::expected<void, OrchError> ExecutionAuthority::verify() {
  std::lock_guard lock(state_->mutex);
  if (state_->stop_reason) return orch_refused(*state_->stop_reason);
  const ExecutionClaim claim{project_, execution_, runtime_token_};
  return store::store_guarded_txn(*store_, project_, [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    QIV_TRY(automation_run_authority_check(tx, claim));
    for (auto& effect : QIV_TRY(effects_of(tx, execution_))) {
      // Effects held by live calls are left alone, since their own settle will finish them.
      if (unclaimed_open(effect, state_->claimed)) {
        if (auto stored = QIV_TRY(stored_call(tx, effect.project, effect.invocation))) {
          if (invocation_effect_digest(*stored) != effect.digest) return orch_refused("the retained effect changed identity");
          if (stored->status == InvocationStatus::ok || stored->status == InvocationStatus::failed) {
            // The stored result decides: a failed change becomes uncertain and blocks below, while
            // a completed read becomes confirmed.
            effect.phase = settled_phase(*stored);
            QIV_TRY(store_record(tx, kEffectKind, effect_record_id(execution_, effect.invocation), effect, false));
          } else if (stored->status == InvocationStatus::pending_approval && effect.phase == EffectPhase::prepared) {
            // A call still waiting for approval has not run, so it does not block, and
            // reserve_effect can resume it.
            continue;
          }
        }
      }
      // Evaluated after the update above, because an effect just confirmed is no longer open.
      // Reads do not block whatever their phase, and a refusal from here leaves the stop reason
      // unset.
      const bool open = effect.phase == EffectPhase::uncertain || unclaimed_open(effect, state_->claimed);
      if (effect.risk == RiskTier::mutate && open) {
        return orch_refused("an earlier change is unconfirmed; review its recorded result before continuing");
      }
    }
    return {};
  });
}

}  // namespace qiv::orchestrate
