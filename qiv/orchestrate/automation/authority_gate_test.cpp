/*
 * Exercises ExecutionAuthority against a real store in a temporary folder, with a clock the tests
 * can move. The fixture stores a running execution and its step, and its helpers build calls,
 * store them with a status and read back the phase of their effect. Tests follow the order the
 * authority needs: reserve, record as running, start, record the result, finish. A restart is
 * imitated by releasing every authority of the execution, which drops the shared state and leaves
 * only what the store holds.
 */
#include "qiv/orchestrate/automation/authority_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "qiv/orchestrate/records/execution_ids.hpp"
#include "qiv/orchestrate/automation/frozen_grant.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/effect.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/txn_quota.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;

// The step project's id, the step's scope and the scope of the recorded calls must agree, so all
// of them use this constant.
constexpr std::string_view kScope = "p-1-s1";

// A running execution with one running step, driven by the runtime "tok",
// allowed to write files (a change) and to read them.
class Gate : public ::testing::Test {
 protected:
  // Builds the run field by field and stores it before the authority is opened; the authority's
  // checks read the stored run, so later edits to run_ alone do not reach them.
  void SetUp() override {
    store_ = *store::store_open(tmp_.path() / "store");
    Project step_project = Project::make("Write", "");
    step_project.id = std::string(kScope);
    step_project.parent = "p-1";
    ASSERT_TRUE(store::store_project_put(*store_, step_project));
    run_.id = "ar-1";
    run_.project = "p-1";
    run_.automation = "a1";
    run_.revision.automation = "a1";
    run_.revision.number = 1;
    // max_calls is 4 and per_run is 5, so the execution's call limit is reached before an action's
    // own. With max_mutations 2, one earlier change still leaves room for another.
    run_.revision.draft = testing::parse_and_read<Draft>(R"({"name":"n","trigger":{"kind":"manual"},"inputs":[],
        "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general","model":null},"prompt":"go","inputs":[]}}],
        "authority":{"actions":[
          {"action":"files.read","inputs":{"path":{"kind":"free"}},"per_run":5,"quota":{"count":100,"window_ms":60000}},
          {"action":"files.write","inputs":{"path":{"kind":"free"}},"per_run":5,"quota":{"count":100,"window_ms":60000}}],
          "max_calls":4,"max_mutations":2}})");
    // Computed after the draft is filled in, because it covers the revision's content.
    run_.revision.digest = revision_content_digest(run_.revision);
    // These are the frozen descriptors whose risk reserve_effect compares with the risk of the
    // call.
    run_.descriptors["files.write"] = runtime::ActionDescriptor::make("files.write", "write", RiskTier::mutate);
    run_.descriptors["files.read"] = runtime::ActionDescriptor::make("files.read", "read", RiskTier::read);
    run_.origin = ManualOrigin{"r"};
    run_.phase = RunPhase::running;
    // The owner token matches the one open passes, which is what makes the authority the holder of
    // this run.
    run_.owner = RunOwner{"tok", 1, std::nullopt};
    StepExecution step;
    step.id = "s1";
    step.scope = std::string(kScope);
    step.conversation = "c";
    step.phase = StepPhase::running;
    run_.steps.push_back(step);
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) {
      return store_record(tx, kRunKind, run_.id, run_, false);
    }));
    gate_ = open();
  }

  // While another authority of the execution is alive this shares its state; otherwise it begins
  // with a new one. The clock reads now_ at each use, so moving now_ also affects authorities
  // already open.
  std::shared_ptr<ExecutionAuthority> open() {
    return *ExecutionAuthority::open(store_, "p-1", "tok", "ar-1", false, [this] { return now_; });
  }

  // A call about to be reserved; the turn loop records it once it runs.
  static Invocation call(std::string id, std::string action, RiskTier risk, std::string path = "a.md") {
    auto invocation = Invocation::make(std::move(action), risk, Json{{"path", path}});
    invocation.id = std::move(id);
    invocation.status = InvocationStatus::running;
    return invocation;
  }
  // Takes the call by reference and changes its status, so the object later handed to the
  // authority matches the stored one.
  void record(Invocation& invocation, InvocationStatus status = InvocationStatus::running) {
    invocation.status = status;
    ASSERT_TRUE(store::store_invocation_put(*store_, kScope, invocation));
  }
  // Empty when the call has no effect record, which lets a test assert that nothing was written.
  std::optional<EffectPhase> phase(std::string_view invocation) {
    auto effect = store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) {
      return stored_record<Effect>(tx, kEffectKind, effect_record_id("ar-1", invocation));
    });
    return *effect ? std::optional((*effect)->phase) : std::nullopt;
  }
  // Turns success into "ok", so one string comparison covers both an unexpected success and a
  // wrong refusal.
  template <typename T>
  static std::string text(const std::expected<T, OrchError>& r) {
    return r ? "ok" : r.error().message;
  }

  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
  orchestrate::Run run_;
  std::shared_ptr<ExecutionAuthority> gate_;
  // This is 20 seconds into a 60-second window that started at 1699999980000, and 800 seconds into
  // its hour.
  std::uint64_t now_ = 1'700'000'000'000;
};

// Follows one change from the grant check to confirmation, looking at the stored record after each
// step.
TEST_F(Gate, AChangeRunsThroughItsEffectRecord) {
  const auto live = run_.descriptors["files.write"];
  EXPECT_EQ(gate_->check_action("files.write", json(R"({"path":"a.md"})"), live).value(), true);  // manual: ask live
  EXPECT_EQ(text(gate_->check_action("files.delete", json("{}"), runtime::ActionDescriptor::make("files.delete", "d", RiskTier::mutate))),
            "files.delete is outside this execution's authority");
  EXPECT_FALSE(gate_->stop_reason());  // a refusal leaves the execution running

  auto write = call("i-1", "files.write", RiskTier::mutate);
  ASSERT_TRUE(gate_->reserve_effect(kScope, write));
  EXPECT_EQ(phase("i-1"), EffectPhase::prepared);
  // The record's id is spelled out by hand rather than taken from effect_record_id, so a change to
  // the id format fails here instead of orphaning stored records.
  auto effect = *store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) {
    return stored_record<Effect>(tx, kEffectKind, "ae-" + testing::b3sum_of("ar-1/i-1"));
  });
  ASSERT_TRUE(effect);
  ASSERT_EQ(effect->quotas.size(), 2u);
  EXPECT_EQ(effect->quotas[0].key, "automation:" + testing::b3sum_of(R"(["v1","files.write",60000])"));
  // The window start is the time rounded down to a whole window, here 1699999980000.
  EXPECT_EQ(effect->quotas[0].start, now_ - now_ % 60000);
  EXPECT_EQ(effect->quotas[1].key, "automation:all-calls");
  // The digest covers the action, the input and the risk, so altering any of them makes it another
  // call.
  EXPECT_EQ(effect->digest, testing::b3sum_of(R"(["files.write",{"path":"a.md"},"mutate"])"));
  // The id is still claimed by the live call, so the refusal comes before any transaction and sets
  // no stop reason.
  EXPECT_EQ(text(gate_->reserve_effect(kScope, write)), "another execution already claimed this action");
  EXPECT_FALSE(gate_->stop_reason());
  // start_effect compares the reservation with the stored call, so the call has to be stored as
  // running first.
  record(write);
  ASSERT_TRUE(gate_->start_effect(kScope, write));
  EXPECT_EQ(phase("i-1"), EffectPhase::running);
  // finish_effect likewise accepts only an outcome that is already stored.
  record(write, InvocationStatus::ok);
  ASSERT_TRUE(gate_->finish_effect(kScope, write));
  EXPECT_EQ(phase("i-1"), EffectPhase::confirmed);
  ASSERT_TRUE(gate_->finish_effect(kScope, write));  // settled again: no change
  ASSERT_TRUE(gate_->verify());

  // Ending a call that was never reserved writes nothing.
  ASSERT_TRUE(gate_->end_effect(kScope, call("i-9", "files.read", RiskTier::read), false));
  EXPECT_FALSE(phase("i-9"));
}

// A failed change may have done part of its work, so it ends uncertain. The block must hold both
// through the shared stop reason and, after a restart, through the stored record alone.
TEST_F(Gate, AFailedChangeIsUncertainAndBlocksTheExecution) {
  auto write = call("i-1", "files.write", RiskTier::mutate);
  ASSERT_TRUE(gate_->reserve_effect(kScope, write));
  record(write);
  ASSERT_TRUE(gate_->start_effect(kScope, write));
  record(write, InvocationStatus::failed);
  ASSERT_TRUE(gate_->finish_effect(kScope, write));
  EXPECT_EQ(phase("i-1"), EffectPhase::uncertain);
  EXPECT_EQ(gate_->stop_reason(), std::string(kUnconfirmedStop));
  // verify returns the stop reason before it reads any effect, hence this text and not its own.
  EXPECT_EQ(text(gate_->verify()), std::string(kUnconfirmedStop));
  gate_->stop("later reason");
  EXPECT_EQ(gate_->stop_reason(), std::string(kUnconfirmedStop));  // the first reason stays

  // Another process (a fresh state) finds the change unconfirmed.
  gate_.reset();
  // The old state went with gate_, so the refusals below come from the uncertain record in the
  // store.
  auto fresh = open();
  EXPECT_EQ(text(fresh->verify()), "an earlier change is unconfirmed; review its recorded result before continuing");
  // The failed verify set no stop reason, so reserve_effect gets as far as its own test. One call
  // of four and one change of two are used, which leaves the unconfirmed change as the cause.
  EXPECT_EQ(text(fresh->reserve_effect(kScope, call("i-2", "files.write", RiskTier::mutate, "b.md"))),
            "an earlier change is unconfirmed; review it before making another change");
}

// The same failure as for a change, but a read leaves nothing in doubt, so the execution goes on.
TEST_F(Gate, AFailedReadIsConfirmed) {
  auto read = call("i-1", "files.read", RiskTier::read);
  ASSERT_TRUE(gate_->reserve_effect(kScope, read));
  record(read);
  ASSERT_TRUE(gate_->start_effect(kScope, read));
  record(read, InvocationStatus::failed);
  ASSERT_TRUE(gate_->finish_effect(kScope, read));
  EXPECT_EQ(phase("i-1"), EffectPhase::confirmed);
  EXPECT_FALSE(gate_->stop_reason());
}

TEST_F(Gate, CallLimitsCountInternalReadsAndSkipAbandonedEffects) {
  // max_calls 4: two internal reads and one reserved call leave room for one.
  ASSERT_TRUE(gate_->check_action("list_actions", Json::object(), std::nullopt));
  ASSERT_TRUE(gate_->check_action("search_evidence", json(R"({"query":"x"})"), std::nullopt));
  auto first = call("i-1", "files.read", RiskTier::read);
  ASSERT_TRUE(gate_->reserve_effect(kScope, first));
  // Passing false for started turns the prepared effect into an abandoned one, which
  // reserve_effect skips when it counts.
  ASSERT_TRUE(gate_->end_effect(kScope, first, false));  // abandoned: no longer counted
  EXPECT_EQ(phase("i-1"), EffectPhase::abandoned);
  // With two internal reads counted, this call sees 2 + 0, the next sees 2 + 1, and the one after
  // that sees 2 + 2, which reaches the limit of 4.
  ASSERT_TRUE(gate_->reserve_effect(kScope, call("i-2", "files.read", RiskTier::read)));
  ASSERT_TRUE(gate_->reserve_effect(kScope, call("i-3", "files.read", RiskTier::read, "b.md")));
  EXPECT_EQ(text(gate_->reserve_effect(kScope, call("i-4", "files.read", RiskTier::read, "c.md"))),
            "this execution's call limit was reached");
  EXPECT_EQ(gate_->stop_reason(), "this execution's call limit was reached");
  // The limit became the stop reason, so even an internal read is now refused with the same text.
  EXPECT_EQ(text(gate_->check_action("list_actions", Json::object(), std::nullopt)),
            "this execution's call limit was reached");
}

TEST_F(Gate, ReservationIdentityAndRisk) {
  // A stored call with the same id but another input was another call.
  auto stored = call("i-1", "files.read", RiskTier::read);
  record(stored);
  auto other = stored;
  other.input = Json{{"path", "b.md"}};
  // The id matches a stored call but the digest differs, so this is not a repeat and the execution
  // stops.
  EXPECT_EQ(text(gate_->reserve_effect(kScope, other)), "the invocation identity was already used");
  EXPECT_EQ(gate_->stop_reason(), "the invocation identity was already used");

  auto again = open();  // the same state: stopped
  EXPECT_EQ(text(again->verify()), "the invocation identity was already used");
}

// An exact repeat is refused without a stop reason, which is why the second half of the test can
// still reach the risk check.
TEST_F(Gate, TheSameRunningCallAgainDoesNotStopTheExecution) {
  auto running = call("i-1", "files.read", RiskTier::read);
  record(running);
  EXPECT_EQ(text(gate_->reserve_effect(kScope, running)), "the invocation identity was already used");
  EXPECT_FALSE(gate_->stop_reason());
  auto wrong_risk = call("i-2", "files.read", RiskTier::mutate);
  // Waiting for approval with the same digest passes the identity test, so the mismatch with the
  // frozen read risk is what refuses.
  record(wrong_risk, InvocationStatus::pending_approval);
  EXPECT_EQ(text(gate_->reserve_effect(kScope, wrong_risk)), "the action risk changed");
}

TEST_F(Gate, AuthoritiesOfOneExecutionShareTheirState) {
  auto second = open();
  // Another execution id gives another registry key. No run named ar-2 is stored, and opening
  // succeeds because it does not read the run.
  auto other = *ExecutionAuthority::open(store_, "p-1", "tok", "ar-2", false);
  second->stop("stopped by a person");
  EXPECT_EQ(gate_->stop_reason(), "stopped by a person");
  EXPECT_FALSE(other->stop_reason());
  // Once every authority of the execution is gone, a new one starts afresh.
  gate_.reset();
  // Both holders must be released, since either one would keep the state and its stop reason
  // alive.
  second.reset();
  EXPECT_FALSE(open()->stop_reason());
}

// A store whose folder has gone cannot be told apart from another store by
// its path: opening fails as the store's file error, not as a refusal of the
// execution, so the run's failure names the folder.
TEST_F(Gate, AStoreWhoseFolderIsGoneCannotOpenAnAuthority) {
  const auto root = tmp_.path() / "gone";
  std::shared_ptr<store::Store> gone = *store::store_open(root);
  // The store is opened first and its folder removed afterwards, so it is the path resolution
  // inside open that fails.
  std::filesystem::remove_all(root);
  auto opened = ExecutionAuthority::open(gone, "p-1", "tok", "ar-1", false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, OrchErrorKind::Store);
  // Only the end of the message is compared: the folder and the system's own error text.
  EXPECT_TRUE(opened.error().message.ends_with(gone->root().string() + ": No such file or directory"))
      << opened.error().message;
}

TEST_F(Gate, APreparedEffectIsReusedAfterARestartWhileItsQuotaWindowLasts) {
  // The call waits for the person's approval when the process stops.
  auto waiting = call("i-1", "files.write", RiskTier::mutate);
  record(waiting, InvocationStatus::pending_approval);
  // Reserving while the call waits for approval writes a prepared effect charged to the current
  // minute.
  ASSERT_TRUE(gate_->reserve_effect(kScope, waiting));
  gate_.reset();
  // The claim was lost with the old state, so the stored reservation is resumed. This authority is
  // a temporary, so its state and claim are gone again before the next open.
  ASSERT_TRUE(open()->reserve_effect(kScope, waiting));
  // The time becomes 1700000060000, whose window starts at 1700000040000 and no longer matches the
  // stored 1699999980000. The hourly window is still the same one.
  now_ += 60'000;  // the next window of the action's quota
  auto late = open();
  EXPECT_EQ(text(late->reserve_effect(kScope, waiting)), "the pending action's quota reservation expired");
}

// Uses up the hourly count shared by all automation calls while the action's own quota of 100 is
// untouched, so the refusal can only come from the shared one.
TEST_F(Gate, TheAccountLimitOfAllAutomationCalls) {
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    for (int i = 0; i < 1000; ++i) {
      // The start must equal the one reserve_effect computes for the hour, here 1699999200000, or
      // these takes would fall in another window.
      QIV_TRY(orch_store(store::store_tx_quota_take(tx, kAutomationAllCallsQuota, now_ - now_ % 3'600'000, 1000)));
    }
    return {};
  }));
  EXPECT_EQ(text(gate_->reserve_effect(kScope, call("i-1", "files.read", RiskTier::read))),
            "the automation account limit was reached");
  // The quotas are taken before the record is written, so a refused call leaves no effect.
  EXPECT_FALSE(phase("i-1"));
}

}  // namespace
}  // namespace qiv::orchestrate
