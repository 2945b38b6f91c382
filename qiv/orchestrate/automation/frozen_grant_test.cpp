/*
 * Tests pin down how a requested action is held against what was approved for a run, when a person
 * must still be asked, and how internal reads are checked and counted. The cases start from the
 * run built by frozen_run, and a test that needs a different state changes its own copy. Refusals
 * are compared by their exact message, so a case shows which check answered as well as that one
 * did. The last test alone uses a real store, in a temporary directory, because the call count
 * lives in stored records.
 */
#include "qiv/orchestrate/automation/frozen_grant.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/effect.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/records/trace.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using FrozenRun = orchestrate::Run;

// Frozen and live descriptors both come from here with the same description text, so they agree
// unless a test changes the name, the risk or a field on purpose.
runtime::ActionDescriptor described(std::string name, RiskTier risk = RiskTier::mutate) {
  return runtime::ActionDescriptor::make(std::move(name), "does it", risk);
}

// The bounds are given as JSON text and must parse, because the result of the read is dereferenced
// at once. Without bounds the action allows no named input.
AllowedAction allowed(std::string action, Json bounds = Json::object()) {
  AllowedAction a;
  a.action = std::move(action);
  a.inputs = *rec::read<std::map<std::string, Bound>>(bounds);
  a.per_run = 5;
  a.quota = Quota{5, 60'000};
  return a;
}

// The fixture lists one action for each kind of bound or special rule under test. The limit of 2
// calls is kept small so that the counting test reaches it on its third read.
Run frozen_run() {
  Run run;
  run.id = "ar-1";
  run.project = "p1";
  auto& authority = run.revision.draft.authority;
  authority.max_calls = 2;
  authority.actions = {
      allowed("files.write", json(R"({"path":{"kind":"literal","value":"a.md"},"text":{"kind":"free"},
                                      "topic":{"kind":"input","name":"topic"},"docs":{"kind":"input","name":"docs"}})")),
      allowed("files.move", json(R"({"to":{"kind":"workspace_path","prefix":"docs"}})")),
      allowed("agents.delegate", json(R"({"to":{"kind":"free"},"objective":{"kind":"free"}})")),
      allowed("agents.create"),
      allowed("people.ask"),
  };
  for (const auto& a : authority.actions) run.descriptors[a.action] = described(a.action);
  // Only files.write gets a second descriptor under the "general:" prefix, with a different risk.
  // That makes it visible which of the two was looked up, and leaves files.move to show the
  // fallback.
  run.descriptors["general:files.write"] = described("files.write", RiskTier::observe);
  run.inputs = {{"topic", TextInput{"tea"}}, {"docs", FilesInput{{"f-1", "f-2"}}}};
  // The writer is the one approved delegation target; a request for "editor" is refused because it
  // has no entry here.
  run.agents["writer"] = AgentSpec{};
  return run;
}

// Folds the outcome into one string so that a table can hold it. Without a live descriptor it
// builds a mutate one, which equals what frozen_run stored, so the descriptor comparison passes
// unless a test supplies something else.
std::string grant(const Run& run, std::string_view action, const Json& input,
                  std::optional<runtime::ActionDescriptor> live = std::nullopt, bool general = false) {
  auto checked = check_action_grant(run, action, input, live ? *live : described(std::string(action)), general);
  return checked ? "allowed " + checked->action : checked.error().message;
}

TEST(FrozenGrant, ChecksInOrder) {
  const FrozenRun run = frozen_run();
  // Gives an input that meets each bound of files.write, with the extra text spliced in before the
  // closing brace. The extra must therefore start with a comma, as the unapproved "mode" key does.
  const auto write = [](std::string_view extra) {
    return json(R"({"path":"a.md","topic":"tea","docs":["f-1","f-2"])" + std::string(extra) + "}");
  };
  struct Case {
    std::string action;
    Json input;
    std::string answer;
  };
  // Listed or not comes first: agents.create is in the authority and is still refused, with
  // another message than files.delete. The input bound for topic resolves to the run's "tea", so
  // "milk" fails. The docs list is compared in order: f-2, f-1 is refused although the frozen list
  // holds the same two ids.
  const Case cases[] = {
      {"files.delete", Json::object(), "files.delete is outside this execution's authority"},
      {"agents.create", Json::object(), "this agent operation cannot preserve the execution's authority"},
      {"files.write", Json::array(), "action arguments must be an object"},
      {"files.write", write(R"(,"mode":"x")"), "the action contains an unapproved input"},
      {"files.write", write(""), "allowed files.write"},  // the free `text` may be missing
      {"files.write", json(R"({"topic":"tea","docs":["f-1","f-2"]})"), "path does not match the frozen input bound"},
      {"files.write", json(R"({"path":"a.md","topic":"tea","docs":["f-2","f-1"]})"),
       "docs does not match the frozen input bound"},
      {"files.write", json(R"({"path":"a.md","topic":"milk","docs":["f-1","f-2"]})"),
       "topic does not match the frozen input bound"},
      {"files.move", json(R"({"to":"docs/x"})"), "the requested folder bound has no verified containment contract"},
      {"agents.delegate", json(R"({"to":7})"), "delegation needs an approved agent"},
      {"agents.delegate", json(R"({"to":"editor"})"), "the delegation target was not approved for this execution"},
      {"agents.delegate", json(R"({"to":"writer","objective":"o"})"), "allowed agents.delegate"},
  };
  for (const auto& c : cases) EXPECT_EQ(grant(run, c.action, c.input), c.answer) << c.input.dump();

  // A person-only action skips the input checks, not the descriptor's.
  FrozenRun person_only = run;
  // The flag is set on the frozen descriptor before the live copy is taken, so the two still match
  // and only the skipped input check is under test.
  person_only.descriptors["people.ask"].person_only = true;
  auto live = person_only.descriptors["people.ask"];
  EXPECT_EQ(grant(person_only, "people.ask", json(R"({"anything":1})"), live), "allowed people.ask");
  // Only the live copy gets the schema, so it now differs from the frozen one.
  live.input_schema = json(R"({"type":"object","properties":{"q":{"type":"string"}}})");
  EXPECT_EQ(grant(person_only, "people.ask", Json::object(), live), "the action changed since approval");
  // The action stays in the authority, so the refusal comes from the missing descriptor and not
  // from the list of allowed actions.
  person_only.descriptors.erase("people.ask");
  EXPECT_EQ(grant(person_only, "people.ask", Json::object()), "the action has no frozen descriptor");
}

TEST(FrozenGrant, GeneralTurnsUseTheirOwnFrozenDescriptor) {
  const FrozenRun run = frozen_run();
  EXPECT_EQ(frozen_descriptor(run, "files.write", true)->risk, RiskTier::observe);
  EXPECT_EQ(frozen_descriptor(run, "files.write", false)->risk, RiskTier::mutate);
  // There is no "general:files.move" entry, so a general turn falls back to the plain descriptor
  // and its mutate risk.
  EXPECT_EQ(frozen_descriptor(run, "files.move", true)->risk, RiskTier::mutate);
  const auto input = json(R"({"path":"a.md","topic":"tea","docs":["f-1","f-2"]})");
  EXPECT_EQ(grant(run, "files.write", input, described("files.write", RiskTier::observe), true), "allowed files.write");
  // Input and live descriptor are those of the line before; only the flag differs. The observe
  // risk is now compared with the plain mutate descriptor and no longer matches.
  EXPECT_EQ(grant(run, "files.write", input, described("files.write", RiskTier::observe), false),
            "the action changed since approval");
}

TEST(FrozenGrant, LiveApprovalOfChangingActions) {
  FrozenRun run = frozen_run();
  AllowedAction unattended = run.revision.draft.authority.actions[0];
  unattended.unattended = true;
  const auto live = described("files.write");
  EXPECT_TRUE(needs_live_approval(run, unattended, live));  // a manual run has no activation
  // With an activation set, the unattended permission takes effect and the same action no longer
  // needs a person.
  run.activation = "ag-1";
  EXPECT_FALSE(needs_live_approval(run, unattended, live));
  // Each flag is set on its own copy of the live descriptor, which shows that either one alone
  // brings the question back for an unattended action.
  auto each_time = live;
  each_time.ask_each_time = true;
  EXPECT_TRUE(needs_live_approval(run, unattended, each_time));
  auto once = live;
  once.once_a_turn = true;
  EXPECT_TRUE(needs_live_approval(run, unattended, once));
  EXPECT_TRUE(needs_live_approval(run, run.revision.draft.authority.actions[0], live));
  // An observing action needs no approval even though this allowed action is not marked
  // unattended.
  EXPECT_FALSE(needs_live_approval(run, run.revision.draft.authority.actions[0], described("x", RiskTier::observe)));
}

TEST(InternalReads, ShapeChecksInOrder) {
  const FrozenRun run = frozen_run();
  const std::string long_text(4097, 'q');
  struct Case {
    std::string action;
    Json input;
    std::string answer;
  };
  // The limit is tested on both edges: 0 and 101 are refused, 100 passes. A query of three spaces
  // counts as no query. For load_actions the named action must itself be in the run's authority,
  // which has files.write but not files.delete.
  const Case cases[] = {
      {"files.read", Json::object(), "this internal operation has no guarded effect contract"},
      {"list_actions", Json::array(), "internal reads need their explicit query or evidence reference"},
      {"search_evidence", json(R"({"query":"   "})"), "internal reads need their explicit query or evidence reference"},
      {"get_evidence", Json::object(), "internal reads need their explicit query or evidence reference"},
      {"search_evidence", json(R"({"query":"x","limit":0})"), "internal reads need bounded arguments and at most 100 results"},
      {"search_evidence", json(R"({"query":"x","limit":101})"), "internal reads need bounded arguments and at most 100 results"},
      {"search_evidence", json(R"({"query":"x","limit":100})"), "ok"},
      {"list_actions", Json{{"match", long_text}}, "internal reads need bounded arguments and at most 100 results"},
      {"load_actions", json(R"({"name":"files.delete"})"), "that action is outside the frozen grant"},
      {"load_actions", json(R"({"name":"files.write"})"), "ok"},
  };
  for (const auto& c : cases) {
    auto checked = internal_read_check(run, c.action, c.input);
    EXPECT_EQ(checked ? "ok" : checked.error().message, c.answer) << c.action << " " << c.input.dump();
  }
}

TEST(InternalReads, CountAgainstTheCallLimitAndWriteNothingWhenRefused) {
  qiv::testing::TempDir dir;
  auto store = *store::store_open(dir.path() / "store");
  ASSERT_TRUE(store::store_project_put(*store, orchestrate::testing::project_named("p1")));
  const FrozenRun run = frozen_run();  // max_calls 2
  // Each count runs in its own transaction with the same fixed time, so nothing but the stored
  // records can change the answer between calls.
  auto count = [&] {
    return store::store_guarded_txn(*store, "p1",
                                    [&](store::StoreTxn& tx) { return internal_read_count_txn(tx, run, 7'200'001); });
  };
  ASSERT_TRUE(count());
  // An effect not abandoned counts too; an abandoned one does not.
  ASSERT_TRUE(store::store_guarded_txn(*store, "p1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    // This effect belongs to the counted run but is abandoned, and the next one is running but
    // belongs to another run. Neither uses up a call, so the second read still fits under the
    // limit of 2.
    Effect abandoned{"ar-1", "i-1", "p1", "files.write", "d", RiskTier::mutate, EffectPhase::abandoned, 0, {}};
    QIV_TRY(store_record(tx, kEffectKind, effect_record_id("ar-1", "i-1"), abandoned, true));
    Effect other_run{"ar-2", "i-2", "p1", "files.write", "d", RiskTier::mutate, EffectPhase::running, 0, {}};
    return store_record(tx, kEffectKind, effect_record_id("ar-2", "i-2"), other_run, true);
  }));
  ASSERT_TRUE(count());
  auto refused = count();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "this execution's call limit was reached");
  // The count is still 2 after the refusal: the third attempt left no record behind.
  auto calls = store::store_guarded_txn(*store, "p1", [&](store::StoreTxn& tx) { return meta_calls_in_transaction(tx, "ar-1"); });
  EXPECT_EQ(*calls, 2u);
}

}  // namespace
}  // namespace qiv::orchestrate
