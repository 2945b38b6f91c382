/*
 * Runs Approvals against a scripted asker and a test store, checking both the decision and how
 * often the person was asked. The count matters because a stored grant and a fresh allow_always
 * give the same decision; only the number of questions tells them apart. request builds the calls,
 * and run_steps plays a list of them through one Approvals, so grants from earlier steps act on
 * later ones. Other tests read, write or break the stored rows directly to check what lasts, what
 * stays within a project and what a failure does. The final tests cover the request's JSON form
 * and the sink for streamed text.
 */
#include "qiv/runtime/engine/approvals.hpp"

#include <gtest/gtest.h>


#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/engine/streamed_text.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"

namespace qiv::runtime {
namespace {

using testing::ScriptedAsker;
using testing::StoreFixture;
using D = ApprovalDecision;

// Only the class and ask_each_time vary, the two fields that steer a decision; the rest are fixed
// so that stored rows and JSON can be compared with literal text.
ApprovalRequest request(std::string class_, bool ask_each_time = false) {
  ApprovalRequest r;
  r.action = "files.write";
  r.summary = "write a file";
  r.risk = RiskTier::mutate;
  r.input = Json::object({{"path", "a.txt"}});
  r.class_ = std::move(class_);
  r.preview = R"(files.write(path="a.txt"))";
  r.ask_each_time = ask_each_time;
  return r;
}

// One scripted conversation: each step asks for a class and expects an
// answer, and whether the person was asked for it.
struct Step {
  std::string class_;
  bool ask_each_time;
  D expected;
  // False means that a grant kept by an earlier step must have answered.
  bool asked;
};

void run_steps(Approvals& approvals, ScriptedAsker& asker, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    // The asker's count runs on across steps, so only the difference shows whether this step
    // asked.
    const auto before = asker.asked();
    auto d = approvals.decide(request(steps[i].class_, steps[i].ask_each_time));
    // A failed ASSERT leaves this helper only; the calling test still goes on to its own checks.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, steps[i].expected);
    EXPECT_EQ(asker.asked() - before, steps[i].asked ? 1u : 0u);
  }
}

TEST(ApprovalsTest, DecisionsAndWhatTheyKeep) {
  struct Case {
    const char* name;
    bool routed;
    // One answer for each step that asks, in order; steps answered by a grant use none up.
    std::vector<D> answers;
    std::vector<Step> steps;
    std::vector<std::string> session;  // session grants afterwards
    std::size_t stored;                // lasting grants afterwards
  };
  // In the second case "C" is asked although "c" is granted, because classes match byte for byte.
  // In the fourth, the first answer is allow_always, but without a route the grant lands in the
  // session, so the second step gives allow_session. In the last, the session grant for "c" does
  // not answer the two later steps, and the allow_always given to the first of them comes back as
  // allow_once with nothing stored.
  const std::vector<Case> cases = {
      {"allow once asks every time", true, {D::allow_once, D::allow_once},
       {{"c", false, D::allow_once, true}, {"c", false, D::allow_once, true}}, {}, 0},
      {"allow for the session answers the class, not another", true, {D::allow_session, D::allow_once},
       {{"c", false, D::allow_session, true}, {"c", false, D::allow_session, false}, {"C", false, D::allow_once, true}},
       {"c"}, 0},
      {"allow always keeps a lasting grant", true, {D::allow_always},
       {{"c", false, D::allow_always, true}, {"c", false, D::allow_always, false}}, {}, 1},
      {"allow always without a route is for the session", false, {D::allow_always},
       {{"c", false, D::allow_always, true}, {"c", false, D::allow_session, false}}, {"c"}, 0},
      {"deny keeps nothing", true, {D::deny, D::deny},
       {{"c", false, D::deny, true}, {"c", false, D::deny, true}}, {}, 0},
      {"ask each time: always asked, allowance becomes once", true, {D::allow_session, D::allow_always, D::deny},
       {{"c", false, D::allow_session, true}, {"c", true, D::allow_once, true}, {"c", true, D::deny, true}},
       {"c"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the grants counted at the end are that case's own.
    StoreFixture fx;
    auto asker = std::make_shared<ScriptedAsker>(c.answers);
    Approvals approvals(asker);
    if (c.routed) approvals.set_route(fx.store, "p1");
    run_steps(approvals, *asker, c.steps);
    EXPECT_EQ(approvals.list_grants(), c.session);
    // In the case without a route this must be 0, which shows that its grant stayed in memory.
    EXPECT_EQ(approval_grants_list(*fx.store, "p1").value().size(), c.stored);
  }
}

TEST(ApprovalsTest, ALastingGrantIsStoredPerProjectAndOutlivesTheSession) {
  StoreFixture fx;
  auto asker = std::make_shared<ScriptedAsker>(std::vector{D::allow_always});
  Approvals approvals(asker);
  approvals.set_route(fx.store, "p1");
  ASSERT_EQ(approvals.decide(request("files.write")), D::allow_always);

  // Kind and id are spelled out as literals, so a change to either, which would leave stored
  // grants unfound, fails here.
  auto row = store::store_record_get(*fx.store, "approval_grant", "p1/files.write").value();
  ASSERT_TRUE(row.has_value());
  std::vector<std::string> keys;
  for (auto it = row->begin(); it != row->end(); ++it) keys.push_back(it.key());
  // This order is not alphabetical, so it also checks that the fields keep the order in which the
  // record form writes them.
  EXPECT_EQ(keys, (std::vector<std::string>{"class", "action", "preview", "granted_at"}));
  EXPECT_EQ((*row)["preview"], R"(files.write(path="a.txt"))");
  // UTC, a fraction only when there is one, without trailing zeros.
  const auto granted_at = (*row)["granted_at"].get<std::string>();
  auto parsed = parse_rfc3339(granted_at);
  ASSERT_TRUE(parsed.has_value()) << granted_at;
  EXPECT_TRUE(granted_at.ends_with("Z"));
  // Rejects a time ending in "53.50Z" but accepts one ending in "09:26:50Z", where the zero
  // belongs to the seconds and there is no dot.
  EXPECT_FALSE(granted_at.ends_with("0Z") && granted_at.find('.') != std::string::npos);
  // Writing the parsed time again must give the same text, so reading it lost no part of the
  // fraction.
  EXPECT_EQ(format_rfc3339(*parsed).value(), granted_at);
  EXPECT_EQ(store::store_record_list(*fx.store, "approval_grant", "p1").value().size(), 1u);

  approvals.clear_session();
  // The session is empty now, so only the stored row can give this answer.
  EXPECT_TRUE(approvals.find_grant("files.write"));

  // One answer serves two Approvals: the one on "p1" must find the stored grant and leave the
  // answer for the one on "p2". The count of 1 below confirms it.
  auto other_asker = std::make_shared<ScriptedAsker>(std::vector{D::allow_once});
  Approvals same_project(other_asker);
  same_project.set_route(fx.store, "p1");
  EXPECT_EQ(same_project.decide(request("files.write")), D::allow_always);
  Approvals other_project(other_asker);
  other_project.set_route(fx.store, "p2");
  EXPECT_EQ(other_project.decide(request("files.write")), D::allow_once);
  EXPECT_EQ(other_asker->asked(), 1u);

  // "p2" was only allowed once, so it has nothing to remove, and the attempt must leave the row of
  // "p1" for the next line to delete.
  EXPECT_EQ(approval_grant_remove(*fx.store, "p2", "files.write").value(), false);
  EXPECT_EQ(approval_grant_remove(*fx.store, "p1", "files.write").value(), true);
  EXPECT_FALSE(same_project.find_grant("files.write"));
}

TEST(ApprovalsTest, ALastingGrantAppliesToALaterCallOfItsClassOnly) {
  StoreFixture fx;
  const GrantKey key{"process.start", {"command", "folder"}, false};
  auto class_of = [&](const char* command, const char* folder) {
    return grant_key_render(key, Json::object({{"command", command}, {"folder", folder}})).value();
  };
  // Three answers for four steps: the second step has to be covered by the grant from the first.
  auto asker = std::make_shared<ScriptedAsker>(std::vector{D::allow_always, D::deny, D::deny});
  Approvals approvals(asker);
  approvals.set_route(fx.store, "p1");
  // The doubled space in the first command makes no difference to the class, so the second step is
  // not asked. Upper case or another folder gives a different class, and the person is asked
  // again.
  run_steps(approvals, *asker,
            {{class_of("npm  run dev", "web"), false, D::allow_always, true},
             {class_of("npm run dev", "web"), false, D::allow_always, false},
             {class_of("NPM run dev", "web"), false, D::deny, true},
             {class_of("npm run dev", "api"), false, D::deny, true}});
}

TEST(ApprovalsTest, AGrantOfOneProjectNeverAnswersAnother) {
  // "p1" with class "a/b" and "p1/a" with class "b" spell the same row id.
  StoreFixture fx;
  auto asker = std::make_shared<ScriptedAsker>(std::vector{D::allow_always, D::allow_always, D::deny});
  Approvals first(asker);
  first.set_route(fx.store, "p1");
  ASSERT_EQ(first.decide(request("a/b")), D::allow_always);

  Approvals second(asker);
  second.set_route(fx.store, "p1/a");
  EXPECT_FALSE(second.load_grants("b"));
  // Its own allow_always cannot take over the other project's row either.
  ASSERT_EQ(second.decide(request("b")), D::allow_always);
  // Had the second project's write replaced the row, its scope and class would no longer match and
  // this lookup would fail.
  EXPECT_TRUE(first.load_grants("a/b"));
  EXPECT_FALSE(second.load_grants("b"));
  // The person is asked again because the refused grant was not put in the session instead; that
  // happens only when no route is set.
  EXPECT_EQ(second.decide(request("b")), D::deny);
  // The refusal is reported as false, not as an error, and the next line shows that the row was
  // left in place.
  EXPECT_EQ(approval_grant_remove(*fx.store, "p1/a", "b").value(), false);
  EXPECT_TRUE(first.load_grants("a/b"));
}

TEST(ApprovalsTest, StoreFailuresAreReportedByTheGrantOperations) {
  StoreFixture fx;
  auto asker = std::make_shared<ScriptedAsker>(std::vector{D::allow_always, D::allow_always, D::allow_once});
  Approvals approvals(asker);
  approvals.set_route(fx.store, "p1");
  // Granted while the store still works, so a later question for "c" can only come from the failed
  // lookup.
  ASSERT_EQ(approvals.decide(request("c")), D::allow_always);
  {
    store::testing::RawDb raw(fx.store->root() / "meta.db");
    // Without the table, later reads and writes of grants fail while the same store object stays
    // in use.
    raw.exec("DROP TABLE records");
  }
  // An empty list here, or false from the removal below, would look just like a project without
  // grants.
  EXPECT_FALSE(approval_grants_list(*fx.store, "p1").has_value());
  EXPECT_FALSE(approval_grant_remove(*fx.store, "p1", "c").has_value());
  // A lookup that fails counts as no grant: the person is asked, and a grant
  // that cannot be kept leaves the next call asking again.
  EXPECT_EQ(approvals.decide(request("c")), D::allow_always);
  // The allow_always just given was neither stored nor kept for the session, so this call uses the
  // third answer.
  EXPECT_EQ(approvals.decide(request("c")), D::allow_once);
  EXPECT_EQ(asker->asked(), 3u);
}

TEST(ApprovalsTest, UnreadableGrantRowsAreSkippedInTheList) {
  StoreFixture fx;
  // Lacks action, preview and granted_at, which the record form requires, so this row cannot be
  // read as a grant.
  ASSERT_TRUE(store::store_record_put(*fx.store, "approval_grant", "p1/x", "p1", Json::object({{"class", "x"}}))
                  .has_value());
  ASSERT_TRUE(store::store_record_put(*fx.store, "approval_grant", "p1/y", "p1",
                                      Json::object({{"class", "y"}, {"action", "a"}, {"preview", "a()"},
                                                    {"granted_at", "2025-03-14T09:26:53Z"}}))
                  .has_value());
  auto grants = approval_grants_list(*fx.store, "p1").value();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].class_, "y");
}

TEST(ApprovalsTest, CancellationEndsTheWaitAndKeepsNothing) {
  StoreFixture fx;
  auto turn = CancelScope::make();
  // Only the task is cancelled below while the turn stays live, which shows that one cancelled
  // scope is enough.
  auto task = CancelScope::make();
  auto asker = std::make_shared<ScriptedAsker>(std::vector{D::allow_always});
  Approvals approvals(asker);
  approvals.set_route(fx.store, "p1");
  // The answer arrives together with the cancellation: no decision.
  asker->before_answer = [&] { task->cancel(); };
  // The scripted allow_always would have left a stored row, so the two checks below show that the
  // dropped answer was not kept.
  EXPECT_EQ(approvals.decide(request("c"), turn.get(), task.get()), std::nullopt);
  EXPECT_TRUE(approvals.list_grants().empty());
  EXPECT_TRUE(approval_grants_list(*fx.store, "p1").value().empty());
  // An already cancelled scope asks nobody.
  asker->before_answer = nullptr;
  EXPECT_EQ(approvals.decide(request("c"), turn.get(), task.get()), std::nullopt);
  // The one question is from the first call; the second returned before it reached the asker.
  EXPECT_EQ(asker->asked(), 1u);

  // A question left open ends when the turn is cancelled.
  auto open_turn = CancelScope::make();
  // Has no scripted answer, so its question stays open until the stop token ends it.
  auto silent = std::make_shared<ScriptedAsker>();
  Approvals waiting(silent);
  // Starts as a decision, so the empty result checked at the end must have come from decide.
  std::optional<D> result = D::allow_once;
  std::jthread t([&] { result = waiting.decide(request("c"), open_turn.get(), nullptr); });
  // Cancelling before the question is open could end decide at its first check, and the wait
  // itself would go untested.
  testing::until([&] { return silent->asked() == 1; });
  open_turn->cancel();
  // The other thread writes result, so it has to finish before result is read.
  t.join();
  EXPECT_EQ(result, std::nullopt);
}

TEST(ApprovalsTest, SessionGrantsListInByteOrderAndSurviveARouteChange) {
  StoreFixture fx;
  auto asker = std::make_shared<ScriptedAsker>(std::vector{D::allow_session, D::allow_session});
  Approvals approvals(asker);
  ASSERT_EQ(approvals.decide(request("a")), D::allow_session);
  ASSERT_EQ(approvals.decide(request("B")), D::allow_session);
  // "B" is byte 66 and "a" is byte 97, so "B" comes first although "a" was granted earlier.
  EXPECT_EQ(approvals.list_grants(), (std::vector<std::string>{"B", "a"}));
  approvals.set_route(fx.store, "p2");
  // Nothing is stored for "p2", so the session grant alone gives this answer.
  EXPECT_TRUE(approvals.find_grant("a"));
  approvals.clear_session();
  EXPECT_FALSE(approvals.find_grant("a"));
}

TEST(ApprovalRequestFormTest, WritesPresentKeysInOrder) {
  ApprovalRequest r = request("files.write");
  // The four optional fields are empty and both flags are false, so six keys are left out.
  EXPECT_EQ(rec::write_text(r),
            R"x({"action":"files.write","summary":"write a file","risk":"mutate","input":{"path":"a.txt"},)x"
            R"x("class":"files.write","preview":"files.write(path=\"a.txt\")"})x");
  // Only "class" is absent; a null input still counts as present, so the error names the class.
  auto missing = rec::read_text<ApprovalRequest>(R"({"action":"a","summary":"s","risk":"read","input":null,"preview":"p"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `class`");
  // Decision names are matched with their case, so "Deny" does not read as deny.
  auto decision = rec::read_text<ApprovalDecision>(R"("Deny")");
  ASSERT_FALSE(decision.has_value());
}

TEST(StreamedTextTest, PiecesArriveInOrderAndAreDroppedOnceNobodyReads) {
  auto pieces = std::make_shared<Channel<std::string>>();
  auto sink = streamed_text_sink(pieces);
  sink("Hel");
  // An empty piece is passed on like any other, so the reader gets three pieces and not two.
  sink("");
  sink("lo");
  std::vector<std::string> got;
  while (auto p = pieces->try_recv()) got.push_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{"Hel", "", "lo"}));
  std::weak_ptr<Channel<std::string>> gone = pieces;
  // Drops the test's own hold on the channel. If the sink owned a share of it, the channel would
  // live on and the last check would fail.
  pieces.reset();
  sink("late");  // no reader: dropped, no error
  EXPECT_TRUE(gone.expired());
}

}  // namespace
}  // namespace qiv::runtime
