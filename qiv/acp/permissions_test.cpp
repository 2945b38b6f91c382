/*
 * Drives acp_permission_request with hand-made tool calls and a scripted person, and compares the
 * printed outcome with the expected text. A test calls answers() to set the person's decisions,
 * sends requests through outcome(), and then reads asker->asked() to tell a decision made by
 * asking from one made without. The fixture starts with no approvals object, so answers() has to
 * come before anything that reads asker or request.approvals.
 */
#include "qiv/acp/permissions.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::acp {
namespace {

using runtime::ApprovalDecision;
using runtime::testing::ScriptedAsker;

// "a1" in an outcome therefore means allowed and "r1" refused, wherever a test keeps the default
// options.
const Json kBoth = Json::parse(R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"r1","kind":"reject_once"}])");

Json run_command(std::string_view command, const Json& options = kBoth) {
  return Json{{"toolCall", {{"kind", "execute"}, {"title", "Run"}, {"rawInput", {{"command", command}}}}},
              {"options", options}};
}
// The path decides the case: "a.txt" lies in the run's folder, while "/etc/hosts" lies outside the
// temporary one.
Json edit(std::string_view path, const Json& options = kBoth) {
  return Json{{"toolCall", {{"kind", "edit"}, {"title", "Edit"}, {"locations", {{{"path", path}}}}}},
              {"options", options}};
}

struct Permissions : ::testing::Test {
  qiv::testing::TempDir dir;
  AcpUpdateState state{dir.path(), "Codex", false};
  std::shared_ptr<ScriptedAsker> asker;
  // The cancel scope is set here because acp_permission_request dereferences it whenever it has to
  // ask.
  WorkerRequest request{.cancel = runtime::CancelScope::make()};

  // Each call makes a new approvals object as well as a new asker, so grants held by the earlier
  // object do not carry over into the next case.
  void answers(std::vector<ApprovalDecision> decisions) {
    asker = std::make_shared<ScriptedAsker>(std::move(decisions));
    request.approvals = std::make_shared<runtime::Approvals>(asker);
  }
  // Flattens the three kinds of result into one text, so a failed run, a withdrawn question and an
  // answer can all be compared as strings.
  std::string outcome(const Json& params) {
    auto got = acp_permission_request(params, state, request);
    if (!got) return "error: " + got.error();
    if (!*got) return "cancelled run";
    return print_json(**got);
  }
};

TEST_F(Permissions, PicksTheAgentsOptionThatCarriesTheDecision) {
  struct Case {
    std::string name;
    ApprovalDecision decision;
    Json options;
    std::string outcome;
  };
  // The options vary while the command stays the same. With allow_always and reject_once on offer,
  // for example, an allowed request finds no allow_once and ends on "r1". The id 7 shows that ids
  // need not be texts.
  const Case cases[] = {
      {"allowed", ApprovalDecision::allow_once, kBoth, R"({"outcome":"selected","optionId":"a1"})"},
      {"denied", ApprovalDecision::deny, kBoth, R"({"outcome":"selected","optionId":"r1"})"},
      {"denied, only reject_always", ApprovalDecision::deny,
       Json::parse(R"([{"optionId":"a1","kind":"allow_once"},{"optionId":7,"kind":"reject_always"}])"),
       R"({"outcome":"selected","optionId":7})"},
      {"allowed, no allow_once", ApprovalDecision::allow_once,
       Json::parse(R"([{"optionId":"aa","kind":"allow_always"},{"optionId":"r1","kind":"reject_once"}])"),
       R"({"outcome":"selected","optionId":"r1"})"},
      {"allowed, no options", ApprovalDecision::allow_once, Json::array(), R"({"outcome":"cancelled"})"},
      {"allowed, options not a list", ApprovalDecision::allow_once, Json("x"), R"({"outcome":"cancelled"})"},
      {"allowed, option without an id", ApprovalDecision::allow_once,
       Json::parse(R"([{"kind":"allow_once"}])"), R"({"outcome":"selected","optionId":null})"},
  };
  for (const auto& c : cases) {
    answers({c.decision});
    EXPECT_EQ(outcome(run_command("npm test", c.options)), c.outcome) << c.name;
    // One question is asked even when the options turn out to be unusable, since they are read
    // only after the decision.
    EXPECT_EQ(asker->asked(), 1u) << c.name;
  }
}

TEST_F(Permissions, LastingAndSessionGrantsAnswerWithoutAQuestion) {
  runtime::testing::StoreFixture fixture;
  answers({ApprovalDecision::allow_always, ApprovalDecision::allow_session});
  // The route ties the grants to a store and a project, which is what lets the second object below
  // find the lasting one.
  request.approvals->set_route(fixture.store, "p1");
  EXPECT_EQ(outcome(run_command("npm test")), R"({"outcome":"selected","optionId":"a1"})");
  // The repeat is answered from the grant: the script's next decision stays unused and the count
  // stays at one.
  EXPECT_EQ(outcome(run_command("npm test")), R"({"outcome":"selected","optionId":"a1"})");
  EXPECT_EQ(asker->asked(), 1u);
  // Kept in the store: a new approvals object of the project finds it.
  auto other = std::make_shared<runtime::Approvals>(std::make_shared<ScriptedAsker>());
  other->set_route(fixture.store, "p1");
  EXPECT_TRUE(other->load_grants("program.run:npm test@."));

  // A different command is not covered by the first grant, so it takes the second scripted
  // decision, and its own repeat is then answered by the session grant.
  EXPECT_EQ(outcome(run_command("make")), R"({"outcome":"selected","optionId":"a1"})");
  EXPECT_EQ(outcome(run_command("make")), R"({"outcome":"selected","optionId":"a1"})");
  EXPECT_EQ(asker->asked(), 2u);
}

TEST_F(Permissions, ChangesOutsideTheFolderAreAskedEveryTimeAndKeepNothing) {
  // The first answer is allow_always, yet the same edit is asked again and takes the denial. Had a
  // grant been kept, the second outcome would be "a1".
  answers({ApprovalDecision::allow_always, ApprovalDecision::deny});
  EXPECT_EQ(outcome(edit("/etc/hosts")), R"({"outcome":"selected","optionId":"a1"})");
  EXPECT_EQ(outcome(edit("/etc/hosts")), R"({"outcome":"selected","optionId":"r1"})");
  EXPECT_EQ(asker->asked(), 2u);
  EXPECT_TRUE(request.approvals->list_grants().empty());
}

TEST_F(Permissions, ChangesInsideGoUnaskedOnlyWithTheSettingOne) {
  answers({});
  request.changes_without_asking = 1;
  // Being Grok makes no difference to an edit, because program.change is one of the two actions
  // its check lets through.
  state.is_grok = true;
  EXPECT_EQ(outcome(edit("a.txt")), R"({"outcome":"selected","optionId":"a1"})");
  EXPECT_EQ(asker->asked(), 0u);
  // Without an approvals object nothing else is allowed.
  request.approvals.reset();
  EXPECT_EQ(outcome(run_command("ls")), R"({"outcome":"selected","optionId":"r1"})");
  request.changes_without_asking = 2;
  // The same edit that passed with 1 is refused with 2: only the value 1 skips the question, and
  // there is no approvals object left to ask.
  EXPECT_EQ(outcome(edit("a.txt")), R"({"outcome":"selected","optionId":"r1"})");
}

TEST_F(Permissions, GrokAskingForAnythingElseFailsTheRun) {
  answers({ApprovalDecision::allow_once});
  state.is_grok = true;
  EXPECT_EQ(outcome(Json{{"toolCall", {{"kind", "fetch"}, {"title", "Fetch a page"}}}, {"options", kBoth}}),
            "error: sent an unrecognized permission request (Fetch a page)");
  // With no toolCall at all the request is still described, as "something", and refused by the
  // same check.
  EXPECT_EQ(outcome(Json::object()), "error: sent an unrecognized permission request (something)");
  EXPECT_EQ(asker->asked(), 0u);
}

TEST_F(Permissions, ACancelWhileThePersonHasNotAnsweredWithdrawsTheQuestion) {
  answers({});  // never answers: waits until stopped
  // The cancel comes once the question has been put, so it counts as asked but yields no answer,
  // and nothing is saved as a grant.
  asker->before_answer = [this] { request.cancel->cancel(); };
  EXPECT_EQ(outcome(run_command("npm test")), "cancelled run");
  EXPECT_EQ(asker->asked(), 1u);
  EXPECT_TRUE(request.approvals->list_grants().empty());
}

}  // namespace
}  // namespace qiv::acp
