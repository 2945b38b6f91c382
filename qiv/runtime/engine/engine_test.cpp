/*
 * Drives the engine through its public calls and compares what comes back with what was left
 * behind: the returned result, the row in the store, and often the tool's call count or the
 * guard's event list. A test builds an engine over a StoreFixture, registers a TestAdapter whose
 * lambda plays the tool, and adds a guard, asker or cancel scope where the case needs one.
 * Adapters, guards and view resolvers go in before the first call. The review and resume tests
 * first let a mutating call stop as pending_approval, then feed that stored invocation back
 * through execute_decided or resume_pending. Table tests open a SCOPED_TRACE per row, so a failure
 * names its case.
 */
#include "qiv/runtime/engine/engine.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime {
namespace {

using testing::RecordingGuard;
using testing::ScriptedAsker;
using testing::StoreFixture;
using testing::TestAdapter;
using testing::until;

// The summary is derived from the name, so desc("t.write", ...) reads "does t.write"; the resume
// test expects that very text in the request put to the person. The summary is also part of what a
// descriptor is compared by: changing only the summary makes a pending action refuse to resume.
ActionDescriptor desc(std::string name, RiskTier risk, bool person_only = false) {
  auto d = ActionDescriptor::make(std::move(name), "does " + name, risk);
  d.person_only = person_only;
  return d;
}

// The namespace is fixed to "t", so the actions passed in must be named "t.something"; an action
// outside its adapter's namespace ends as a failed invocation. With no behaviour given the tool
// succeeds and returns {"done": action}.
std::shared_ptr<TestAdapter> adapter(std::vector<ActionDescriptor> d, TestAdapter::Behaviour b = {}) {
  return std::make_shared<TestAdapter>("t", std::move(d), std::move(b));
}

// Gives the refusal's text, or an empty string when the call returned an invocation. A tool
// failure or a pending call is also a returned invocation, so it yields an empty string here too;
// the cause of a tool failure is in r->error instead.
std::string message(const CallResult& r) { return r ? std::string() : r.error().message(); }

// The default kind, Blob, leaves the engine to choose a kind from the name and content; another
// kind, such as Source, is kept as given. The path and the before flag reappear in the stored
// artifact's meta.
ProducedItem item(std::string name, std::string content, std::optional<std::string> path = std::nullopt,
                  bool before = false, ArtifactKind kind = artifact_kind::Blob{}) {
  ProducedItem i;
  i.name = std::move(name);
  i.content = std::move(content);
  i.path = std::move(path);
  i.before = before;
  i.kind = std::move(kind);
  return i;
}

// Serialises the whole record, so comparing two texts covers all the fields that are written, not
// just the ones a test thinks to name.
std::string text_of(const Invocation& inv) {
  std::string s;
  EXPECT_TRUE(inv.write_json(s).has_value());
  return s;
}

// Supplies only the approved half of the gate. The reviewed half comes from the method called:
// execute_decided counts as reviewed, execute does not.
CallOptions approved() {
  CallOptions o;
  o.approved = true;
  return o;
}
// Either handle can stop the call on its own. A null scope is accepted, which lets a test try the
// stop token alone.
CallOptions in_scope(std::shared_ptr<CancelScope> scope, std::stop_token stop = {}) {
  CallOptions o;
  o.scope = std::move(scope);
  o.stop = std::move(stop);
  return o;
}
// The arguments run in a different order from the struct's fields: work comes first, then the
// bound project. The task stays unset.
EngineSettings settings(std::optional<std::string> work, std::optional<std::string> bound = std::nullopt,
                        std::optional<std::string> narration = std::nullopt, std::vector<std::string> extras = {}) {
  EngineSettings s;
  s.bound_project = std::move(bound);
  s.work = std::move(work);
  s.narration = std::move(narration);
  s.extras = std::move(extras);
  return s;
}

// ---------------------------------------------------------------- the gate

TEST(EngineGateTest, EachRowOfTheGate) {
  // Having no guard differs from having one that answers not_covered. For a plain mutating action
  // that is approved but not reviewed, the first runs and the second waits.
  enum class Guard { none, covered, not_covered, refused };
  // Selects the reviewed flag by choosing the entry point; the flag is not an option a caller can
  // set.
  enum class Entry { execute, decided };
  struct Case {
    const char* name;
    Guard guard;
    RiskTier risk;
    bool person_only;
    Entry entry;
    bool approved;
    std::string expect;  // "ran", "pending", or the refusal
  };
  const std::string no_route = "this operation has no guarded approval route";
  // Each row fixes the guard, risk, person-only flag, entry point and approval, then names the
  // outcome. The observe row sets person_only and still runs, since that flag counts only for
  // mutating actions. The uncovered read is refused although it is reviewed and approved: waiting
  // is an outcome for mutating actions only, so a read the guard has no route for has nowhere to
  // go.
  const std::vector<Case> cases = {
      {"read runs without approval", Guard::none, RiskTier::read, false, Entry::execute, false, "ran"},
      {"observe runs without approval", Guard::none, RiskTier::observe, true, Entry::execute, false, "ran"},
      {"mutate waits without approval", Guard::none, RiskTier::mutate, false, Entry::execute, false, "pending"},
      {"mutate runs when approved", Guard::none, RiskTier::mutate, false, Entry::execute, true, "ran"},
      {"person-only waits when approved but not reviewed", Guard::none, RiskTier::mutate, true, Entry::execute, true,
       "pending"},
      {"person-only waits when reviewed but not approved", Guard::none, RiskTier::mutate, true, Entry::decided, false,
       "pending"},
      {"person-only runs when reviewed and approved", Guard::none, RiskTier::mutate, true, Entry::decided, true, "ran"},
      {"covered mutate runs", Guard::covered, RiskTier::mutate, false, Entry::execute, false, "ran"},
      {"covered read runs", Guard::covered, RiskTier::read, false, Entry::execute, false, "ran"},
      {"covered person-only waits when only approved", Guard::covered, RiskTier::mutate, true, Entry::execute, true,
       "pending"},
      {"covered person-only runs reviewed and approved", Guard::covered, RiskTier::mutate, true, Entry::decided, true,
       "ran"},
      {"uncovered mutate waits when only approved", Guard::not_covered, RiskTier::mutate, false, Entry::execute, true,
       "pending"},
      {"uncovered mutate runs reviewed and approved", Guard::not_covered, RiskTier::mutate, false, Entry::decided, true,
       "ran"},
      {"uncovered read is refused", Guard::not_covered, RiskTier::read, false, Entry::decided, true, no_route},
      {"refused whatever the flags", Guard::refused, RiskTier::read, false, Entry::decided, true, "quota used up"},
  };
  StoreFixture fx;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each gets its own project ("p1", "p2" and so on). Otherwise
    // rows from earlier cases would break the check that a refusal leaves the project without
    // invocations.
    const std::string project = "p" + std::to_string(++n);
    auto tool = adapter({desc("t.act", c.risk, c.person_only)});
    auto engine = fx.engine();
    EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
    // The covered cases leave the verdict untouched and so depend on RecordingGuard covering an
    // action by default. The guard is built for each case but installed only when the case asks
    // for one.
    auto guard = std::make_shared<RecordingGuard>();
    if (c.guard == Guard::not_covered) guard->verdict = GuardVerdict::not_covered();
    if (c.guard == Guard::refused) guard->verdict = GuardVerdict::refused("quota used up");
    if (c.guard != Guard::none) engine->add_guard(guard);

    CallOptions options;
    options.approved = c.approved;
    // The decided entry passes no reviewed invocation. The engine then creates a new one, yet
    // still treats the call as reviewed, which is what lets a person-only action run here.
    auto r = c.entry == Entry::execute
                 ? engine->execute(project, "t.act", Json::object(), options)
                 : engine->execute_decided(project, "t.act", Json::object(), std::nullopt, options);
    if (c.expect == "ran") {
      ASSERT_TRUE(r.has_value()) << message(r);
      EXPECT_EQ(r->status, InvocationStatus::ok);
      EXPECT_EQ(tool->calls.load(), 1);
      EXPECT_EQ(fx.invocation(project, r->id)->status, InvocationStatus::ok);
    } else if (c.expect == "pending") {
      // Waiting is a successful result, not an error: the invocation comes back and its row is
      // stored, so it can be taken up later.
      ASSERT_TRUE(r.has_value()) << message(r);
      EXPECT_EQ(r->status, InvocationStatus::pending_approval);
      EXPECT_EQ(tool->calls.load(), 0);
      EXPECT_EQ(fx.invocation(project, r->id)->status, InvocationStatus::pending_approval);
    } else {
      EXPECT_EQ(message(r), c.expect);
      EXPECT_EQ(tool->calls.load(), 0);
      EXPECT_TRUE(fx.invocations(project).empty());
    }
  }
}

// ---------------------------------------------------------------- lookups and the call

TEST(EngineCallTest, RefusalsBeforeAnythingIsWritten) {
  StoreFixture fx;
  auto tool = adapter({desc("t.read", RiskTier::read)});
  auto bound = fx.engine(settings(std::nullopt, "a"));
  EXPECT_THAT(bound->try_register_adapter(tool), qiv::testing::HasValue());
  // The action exists on this engine, so only the project binding can refuse this call.
  EXPECT_EQ(message(bound->execute("b", "t.read", Json::object())), "the tool view belongs to a different project");
  // An action no adapter declares is refused before there is an invocation, so no row appears. The
  // same words come back as a recorded failure when an adapter does declare the action but under a
  // foreign namespace.
  EXPECT_EQ(message(bound->execute("a", "t.nothing", Json::object())), "unknown action: t.nothing");
  EXPECT_TRUE(fx.invocations("a").empty());
  EXPECT_TRUE(fx.invocations("b").empty());
  EXPECT_EQ(tool->calls.load(), 0);
}

TEST(EngineCallTest, RecordsAFreshCallWithItsDescriptorDigestAndWork) {
  StoreFixture fx;
  auto d = desc("t.read", RiskTier::read);
  auto engine = fx.engine(settings("w1", std::nullopt, "reading"));
  EXPECT_THAT(engine->try_register_adapter(adapter({d})), qiv::testing::HasValue());
  auto r = engine->execute("p", "t.read", Json::object({{"path", "a"}}));
  ASSERT_TRUE(r.has_value()) << message(r);
  EXPECT_EQ(r->id.size(), 36u);
  // The digest stored with the row is what later review and resume checks compare against the
  // current descriptor, so it must be computed from the same descriptor the adapter declared.
  EXPECT_EQ(r->descriptor, descriptor_digest(d));
  EXPECT_EQ(r->work, "w1");
  EXPECT_EQ(r->narration, "reading");
  EXPECT_EQ(r->output, Json::object({{"done", "t.read"}}));
  EXPECT_TRUE(r->finished_at.has_value());
  // The tool runs on a thread of this process, so the row carries the test's own process id.
  EXPECT_EQ(r->pid, static_cast<std::uint32_t>(::getpid()));
  auto stored = fx.invocation("p", r->id);
  ASSERT_TRUE(stored.has_value());
  // The caller must get exactly what was stored, with no field filled in on only one side.
  EXPECT_EQ(text_of(*stored), text_of(*r));
}

TEST(EngineCallTest, ToolFailuresAreRecordedNotReturned) {
  struct Case {
    const char* name;
    std::string action;
    std::string declared_by;  // namespace of the adapter declaring the action
    TestAdapter::Behaviour behaviour;
    std::string error;
  };
  // Four ways a tool can fail after its row exists. An exception must be caught on the tool's own
  // thread, because one that leaves a thread's function ends the process. A thrown 7 is not a
  // std::exception and has no message to read, hence "unknown cause". In the last row the "files"
  // adapter declares "other.read": the lookup finds it, and the mismatch is then recorded as a
  // failed call.
  const std::vector<Case> cases = {
      {"tool error", "x.y", "x", [](auto, auto&, auto&) -> ToolResult { return std::unexpected(ToolError::tool_failed("git", -1, "")); },
       "tool `git` failed (exit -1): "},
      {"crash with a message", "x.y", "x",
       [](auto, auto&, auto&) -> ToolResult { throw std::runtime_error("boom"); }, "tool error: `x.y` crashed: boom"},
      {"crash without a message", "x.y", "x", [](auto, auto&, auto&) -> ToolResult { throw 7; },
       "tool error: `x.y` crashed: unknown cause"},
      {"declared under a namespace that is not its own", "other.read", "files", {}, "unknown action: other.read"},
  };
  StoreFixture fx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three cases declare "x.y" with different behaviours, and the lookup takes the first matching
    // descriptor. A shared engine would keep serving the first case's tool.
    auto engine = fx.engine();
    EXPECT_THAT(engine->try_register_adapter(std::make_shared<TestAdapter>(c.declared_by, std::vector{desc(c.action, RiskTier::read)},
                                                           c.behaviour)), qiv::testing::HasValue());
    auto r = engine->execute("p", c.action, Json::object());
    // A failed tool still gives a result with a value; an error here would mean that the engine
    // itself refused or broke down.
    ASSERT_TRUE(r.has_value()) << message(r);
    EXPECT_EQ(r->status, InvocationStatus::failed);
    EXPECT_EQ(r->error, c.error);
    EXPECT_EQ(fx.invocation("p", r->id)->status, InvocationStatus::failed);
  }
}

TEST(EngineCallTest, TheAdapterThatDeclaredTheActionServesIt) {
  StoreFixture fx;
  auto engine = fx.engine();
  // Both adapters use the namespace "web", which registration permits. Picking an adapter by
  // namespace alone would send web.fetch to the first one, which does not declare it; the
  // descriptor lookup leads to the second.
  auto first = std::make_shared<TestAdapter>("web", std::vector{desc("web.search", RiskTier::read)});
  auto second = std::make_shared<TestAdapter>("web", std::vector{desc("web.fetch", RiskTier::read)});
  EXPECT_THAT(engine->try_register_adapter(first), qiv::testing::HasValue());
  EXPECT_THAT(engine->try_register_adapter(second), qiv::testing::HasValue());
  ASSERT_TRUE(engine->execute("p", "web.fetch", Json::object()).has_value());
  EXPECT_EQ(first->calls.load(), 0);
  EXPECT_EQ(second->calls.load(), 1);
}

TEST(EngineCallTest, ContextCarriesTheCallAndItsProject) {
  StoreFixture fx;
  // Filled on the tool's thread and read here only after execute has returned, by which time the
  // tool has finished. It is declared before the engine, so it outlives it.
  std::optional<CallContext> seen;
  auto engine = fx.engine(settings("w", std::nullopt, std::nullopt, {"x1"}));
  auto scope = CancelScope::make();
  EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.read", RiskTier::read)}, [&](auto, auto&, const CallContext& cx) -> ToolResult {
    seen = cx;
    return ToolOutput{};
  })), qiv::testing::HasValue());
  auto r = engine->execute("p", "t.read", Json::object(), in_scope(scope));
  ASSERT_TRUE(r.has_value()) << message(r);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->invocation, r->id);
  EXPECT_EQ(seen->project, "p");
  EXPECT_EQ(seen->work, "w");
  EXPECT_EQ(seen->extras, std::vector<std::string>{"x1"});
  // The tool does nothing to create this folder, so its existence shows that the call had the
  // workspace made ready.
  EXPECT_EQ(seen->workspace, fx.store->root() / "workspaces" / "p");
  EXPECT_TRUE(std::filesystem::is_directory(*seen->workspace));
  EXPECT_EQ(seen->scope, scope);
  EXPECT_EQ(seen->blobs, fx.blobs);
  // The flag is handed to the tool even when it goes unused, and it stays false until a tool sets
  // it to announce that it publishes its own final record.
  ASSERT_TRUE(seen->published);
  EXPECT_FALSE(seen->published->load());
}

// ---------------------------------------------------------------- artifact references

TEST(EngineArtifactReferenceTest, GuardedAndLenientResolution) {
  StoreFixture fx;
  // Only the artifact's row is stored, with no content behind it: finding a reference needs just
  // the id and the name.
  auto art = Artifact::make("3f2c9a00", "notes.md", artifact_kind::Text{}, 3, provenance::Ingested{"notes.md"});
  ASSERT_TRUE(store::store_artifact_put(*fx.store, "p", art).has_value());
  struct Case {
    const char* name;
    bool guarded;
    std::string reference;
    std::string expect;  // the resolved reference, or the refusal
  };
  // In the first row "art:art:3f2c" loses both prefixes, and "3f2c" is the start of the id
  // 3f2c9a00. "art:" leaves nothing after stripping; it has to be handled apart, because nothing
  // is a prefix of any id and would match the only artifact. A refusal quotes the reference as
  // written, prefixes included.
  const std::vector<Case> cases = {
      {"prefixes stripped, id prefix found", true, "art:art:3f2c", "3f2c9a00"},
      {"by name", true, "notes.md", "3f2c9a00"},
      {"unknown, guarded", true, "art:art:ffff", "artifact not found: art:art:ffff"},
      {"empty after the prefix names nothing", true, "art:", "artifact not found: art:"},
      {"empty names nothing", true, "", "artifact not found: "},
      {"unknown, lenient: unchanged", false, "art:ffff", "art:ffff"},
      {"lenient trims", false, "  art:3f2c ", "3f2c9a00"},
      {"empty, lenient: unchanged", false, "art:", "art:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = adapter({desc("t.read", RiskTier::read)});
    auto engine = fx.engine();
    EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
    // Merely having a guard turns on the strict lookup. Its default verdict covers the read, so
    // the only thing that can stop these calls is the reference.
    if (c.guarded) engine->add_guard(std::make_shared<RecordingGuard>());
    auto r = engine->execute("p", "t.read", Json::object({{"artifact", c.reference}}));
    if (c.expect.starts_with("artifact not found")) {
      EXPECT_EQ(message(r), c.expect);
      EXPECT_EQ(tool->calls.load(), 0);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << message(r);
    // The resolved id replaces the written reference in the recorded input, and the same text is
    // listed as consumed. A lenient reference that matched nothing, such as "art:ffff", is listed
    // as consumed just as it was written.
    EXPECT_EQ(r->input["artifact"], c.expect);
    EXPECT_EQ(r->consumed, std::vector<std::string>{c.expect});
  }
}

// ---------------------------------------------------------------- reviewed calls and resuming

TEST(EngineReviewTest, AReviewedInvocationMustStillDescribeTheCall) {
  StoreFixture fx;
  auto tool = adapter({desc("t.write", RiskTier::mutate)});
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
  auto pending = engine->execute("p", "t.write", Json::object({{"path", "a"}}));
  ASSERT_EQ(pending->status, InvocationStatus::pending_approval);

  struct Case {
    const char* name;
    std::function<void(Invocation&, Json&)> change;
  };
  // The first change touches the input of the call; the other three alter the reviewed record. A
  // missing digest counts as a difference and does not skip the comparison. The engine acts for no
  // work item, so "w2" cannot match it.
  const std::vector<Case> cases = {
      {"input differs in one key", [](Invocation&, Json& input) { input["path"] = "b"; }},
      {"no descriptor digest", [](Invocation& inv, Json&) { inv.descriptor.reset(); }},
      {"other risk", [](Invocation& inv, Json&) { inv.risk = RiskTier::read; }},
      {"other work", [](Invocation& inv, Json&) { inv.work = "w2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the pending invocation, so exactly one thing differs
    // between the record and the call.
    Invocation reviewed = *pending;
    Json input = reviewed.input;
    c.change(reviewed, input);
    // The call is reviewed and approved, so the gate would let it through; only the comparison
    // with the reviewed record can refuse it.
    auto r = engine->execute_decided("p", "t.write", input, reviewed, approved());
    EXPECT_EQ(message(r), "the reviewed action changed before execution");
  }
  EXPECT_EQ(tool->calls.load(), 0);
}

TEST(EngineReviewTest, AReviewedInvocationRunsOnceAndAFinishedOneNeverAgain) {
  StoreFixture fx;
  auto tool = adapter({desc("t.write", RiskTier::mutate)});
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
  auto pending = engine->execute("p", "t.write", Json::object()).value();

  auto first = engine->execute_decided("p", "t.write", pending.input, pending, approved());
  ASSERT_TRUE(first.has_value()) << message(first);
  EXPECT_EQ(first->status, InvocationStatus::ok);
  EXPECT_EQ(first->id, pending.id);
  // The copy in hand still says pending_approval, but the stored row is already ok. The claim is
  // decided by the row in the store, not by the status the caller passes in.
  auto second = engine->execute_decided("p", "t.write", pending.input, pending, approved());
  EXPECT_EQ(message(second), "another execution already claimed this approval");
  // The finished record itself handed in as the reviewed one does not run.
  auto finished = engine->execute_decided("p", "t.write", first->input, *first, approved());
  EXPECT_EQ(message(finished), "another execution already claimed this approval");
  EXPECT_EQ(tool->calls.load(), 1);
  EXPECT_EQ(fx.invocation("p", pending.id)->status, InvocationStatus::ok);
}

TEST(EngineResumeTest, APendingActionIsResumedExactlyOnce) {
  StoreFixture fx;
  auto tool = adapter({desc("t.write", RiskTier::mutate)});
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
  auto pending = engine->execute("p", "t.write", Json::object({{"artifact", "x"}})).value();

  // Both resumptions have their answer before either claims the call.
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::allow_always, ApprovalDecision::allow_once});
  // Each thread waits here until the other has been asked too, so both have passed the checks on
  // the pending row before either can claim it. Without this, one could finish first and the other
  // would simply get the finished row back. The count is exactly two: a third question would
  // arrive at a latch already at zero, which std::latch does not allow.
  std::latch both_asked(2);
  asker->before_answer = [&] { both_asked.arrive_and_wait(); };
  Approvals approvals(asker);
  CallResult a, b;
  {
    // Each thread writes only its own result. The enclosing block ends by joining both, so the
    // results are read only once the writing is over.
    std::jthread ta([&] { a = engine->resume_pending("p", pending.id, approvals); });
    std::jthread tb([&] { b = engine->resume_pending("p", pending.id, approvals); });
  }
  EXPECT_EQ(tool->calls.load(), 1);
  // Either thread may win. If both had failed, won would be b and the assertion below would stop
  // the test; if both had succeeded, lost would hold a value and its message would be empty, not
  // the expected refusal.
  const CallResult& won = a.has_value() ? a : b;
  const CallResult& lost = a.has_value() ? b : a;
  ASSERT_TRUE(won.has_value());
  EXPECT_EQ(won->status, InvocationStatus::ok);
  // The list keeps duplicates: "x" is there from the pending row and is added again when the call
  // is taken up, whereas a call that runs at once lists its reference a single time.
  EXPECT_EQ(won->consumed, (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(message(lost), "another execution already claimed this approval");

  // The request put to the person.
  ASSERT_EQ(asker->requests.size(), 2u);
  // Both threads ask about the same pending row, so it does not matter whose request came first.
  const auto& request = asker->requests[0];
  EXPECT_TRUE(request.ask_each_time);
  EXPECT_EQ(request.invocation, pending.id);
  EXPECT_EQ(request.project, "p");
  EXPECT_EQ(request.class_, "t.write");
  EXPECT_EQ(request.preview, R"(t.write(artifact="x"))");
  EXPECT_EQ(request.summary, "does t.write");
  EXPECT_FALSE(request.agent.has_value());
  EXPECT_FALSE(request.task.has_value());
  // allow_always on an ask-each-time request keeps nothing.
  EXPECT_TRUE(approvals.list_grants().empty());

  // Once finished, resuming returns it as it is and asks nobody.
  auto again = engine->resume_pending("p", pending.id, approvals);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, InvocationStatus::ok);
  EXPECT_EQ(asker->asked(), 2u);
  EXPECT_EQ(tool->calls.load(), 1);
}

TEST(EngineResumeTest, DenialAndRefusals) {
  StoreFixture fx;
  auto tool = adapter({desc("t.write", RiskTier::mutate)});
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
  // There is a single scripted answer, used up by the first resumption. The later ones must be
  // refused before anyone is asked, which the count of one at the end confirms.
  auto asker = std::make_shared<ScriptedAsker>(std::vector{ApprovalDecision::deny});
  Approvals approvals(asker);

  auto pending = engine->execute("p", "t.write", Json::object()).value();
  auto denied = engine->resume_pending("p", pending.id, approvals);
  ASSERT_TRUE(denied.has_value()) << message(denied);
  // A denial is a finished invocation with its own status and end time, not an error, so the
  // caller receives the stored outcome.
  EXPECT_EQ(denied->status, InvocationStatus::denied);
  EXPECT_TRUE(denied->finished_at.has_value());
  EXPECT_EQ(tool->calls.load(), 0);

  EXPECT_EQ(message(engine->resume_pending("p", "nope", approvals)), "the pending action is unavailable");

  // The row was created by an engine with no work item. An engine acting for "w" must not take it
  // up, even over the same store and adapter.
  auto other_work = fx.engine(settings("w"));
  EXPECT_THAT(other_work->try_register_adapter(tool), qiv::testing::HasValue());
  auto second = engine->execute("p", "t.write", Json::object()).value();
  EXPECT_EQ(message(other_work->resume_pending("p", second.id, approvals)),
            "the pending action belongs to another work item");

  // Overwrites the pending row with a running one, as a run cut short would leave it. The engine
  // cannot tell whether the effect took place, so it refuses to run the action again.
  Invocation running = second;
  running.status = InvocationStatus::running;
  ASSERT_TRUE(store::store_invocation_put(*fx.store, "p", running).has_value());
  EXPECT_EQ(message(engine->resume_pending("p", second.id, approvals)),
            "this action may already have run; review its result before continuing");

  auto third = engine->execute("p", "t.write", Json::object()).value();
  auto changed = desc("t.write", RiskTier::mutate);
  changed.summary = "writes differently";
  // Swaps the descriptor in the adapter the engine already holds, after the third action was
  // recorded. Name and risk stay the same; the new summary alone makes the digests differ.
  tool->set_descriptors({changed});
  EXPECT_EQ(message(engine->resume_pending("p", third.id, approvals)),
            "the pending action changed since it was reviewed");
  EXPECT_EQ(asker->asked(), 1u);
}

TEST(EngineResumeTest, AStoppedDecisionLeavesItPending) {
  StoreFixture fx;
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.write", RiskTier::mutate)})), qiv::testing::HasValue());
  auto pending = engine->execute("p", "t.write", Json::object()).value();
  auto asker = std::make_shared<ScriptedAsker>();  // never answers
  Approvals approvals(asker);
  std::stop_source stop;
  // The stop is requested from inside the question, so the wait is certain to have been reached
  // and ends through the stop, not through timing.
  asker->before_answer = [&] { stop.request_stop(); };
  auto r = engine->resume_pending("p", pending.id, approvals, stop.get_token());
  // Being stopped is not a denial: the row is untouched and the action can be resumed another
  // time.
  ASSERT_TRUE(r.has_value()) << message(r);
  EXPECT_EQ(r->status, InvocationStatus::pending_approval);
  EXPECT_EQ(fx.invocation("p", pending.id)->status, InvocationStatus::pending_approval);
}

// ---------------------------------------------------------------- cancellation

TEST(EngineCancelTest, BeforeTheCallNothingIsWritten) {
  StoreFixture fx;
  auto tool = adapter({desc("t.read", RiskTier::read)});
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
  auto scope = CancelScope::make();
  // Cancelled before execute is entered, so the call must be refused before it reaches the store.
  scope->cancel();
  EXPECT_EQ(message(engine->execute("p", "t.read", Json::object(), in_scope(scope))),
            "the action was cancelled before it ran");
  std::stop_source abandoned;
  abandoned.request_stop();
  // With a null scope, the stop token is the only thing that can cancel this call.
  EXPECT_EQ(message(engine->execute("p", "t.read", Json::object(), in_scope(nullptr, abandoned.get_token()))),
            "the action was cancelled before it ran");
  EXPECT_EQ(tool->calls.load(), 0);
  EXPECT_TRUE(fx.invocations("p").empty());
}

TEST(EngineCancelTest, DuringTheRunTheCallReturnsAtOnceAndReleasesItsReservation) {
  struct Case {
    const char* name;
    bool by_scope;  // else: abandoned through the caller's stop token
  };
  for (const Case c : {Case{"cancelled scope", true}, Case{"abandoned call", false}}) {
    SCOPED_TRACE(c.name);
    StoreFixture fx;
    // These are atomic because the tool's thread sets them while the test thread polls. The tool
    // may go on after execute has returned, and its lambda holds references to them, so they are
    // declared before the adapter and the engine.
    std::atomic<bool> entered{false}, saw_stop{false}, left{false};
    auto tool = adapter({desc("t.write", RiskTier::mutate)}, [&](auto, auto&, const CallContext& cx) -> ToolResult {
      entered = true;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is never true, so only a stop request on the context's token can end this
      // wait. The tool therefore leaves only if the engine passes the cancellation on.
      cv.wait(lock, cx.stop, [] { return false; });
      saw_stop = cx.stop.stop_requested();
      left = true;
      ToolOutput late;  // a result after the cancellation is dropped
      late.value = "late";
      return late;
    });
    auto engine = fx.engine();
    EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
    auto guard = std::make_shared<RecordingGuard>();
    engine->add_guard(guard);
    auto scope = CancelScope::make();
    std::stop_source caller;

    CallResult r;
    // The call gets both handles in each case and only one is used, so each route is shown to work
    // while the other stays quiet.
    std::jthread call([&] { r = engine->execute("p", "t.write", Json::object(), in_scope(scope, caller.get_token())); });
    // Cancelling before the tool has been entered could take the earlier path, with a different
    // message and perhaps no row.
    until([&] { return entered.load(); });
    if (c.by_scope)
      scope->cancel();
    else
      caller.request_stop();
    call.join();

    ASSERT_TRUE(r.has_value()) << message(r);
    EXPECT_EQ(r->status, InvocationStatus::failed);
    EXPECT_EQ(r->error, "the action was cancelled while it ran");
    // The reservation ends in an abandon marked as started, since the tool may already have had an
    // effect; finish is not reported to the guard.
    EXPECT_EQ(guard->events(), (std::vector<std::string>{"check", "reserve", "start", "abandon(started)"}));
    // The call has returned while the tool may still be on its way out. The tool sets saw_stop
    // before left, so once left is seen the other flag is final.
    until([&] { return left.load(); });
    EXPECT_TRUE(saw_stop.load());
    engine.reset();  // joins the tool's thread
    // Read once the tool's thread has ended, so a late write would show up here; the null output
    // proves that "late" was dropped.
    auto stored = fx.invocation("p", r->id);
    EXPECT_EQ(stored->status, InvocationStatus::failed);
    EXPECT_TRUE(stored->output.is_null());
  }
}

TEST(EngineCancelTest, AfterTheRunTheResultStands) {
  StoreFixture fx;
  auto engine = fx.engine();
  auto scope = CancelScope::make();
  EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.read", RiskTier::read)})), qiv::testing::HasValue());
  auto r = engine->execute("p", "t.read", Json::object(), in_scope(scope));
  // The call has already returned, so cancelling its scope must leave both the result and the
  // stored row alone.
  scope->cancel();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, InvocationStatus::ok);
  EXPECT_EQ(fx.invocation("p", r->id)->status, InvocationStatus::ok);
}

// ---------------------------------------------------------------- the guard's reservation

TEST(EngineGuardTest, ReservationLifecycle) {
  struct Case {
    const char* name;
    std::function<void(RecordingGuard&)> set;
    std::string error;  // empty: the call finishes
    std::vector<std::string> events;
    std::optional<InvocationStatus> row;  // what the store holds afterwards
  };
  // The rows follow the order of a call. A refused reserve comes before the running row is
  // written, so there is no row and nothing to abandon. A refused start comes after it, so the row
  // turns failed and the reservation is dropped as unstarted. A refused finish comes once the
  // tool's result is stored: the row stays ok although the caller gets "over budget".
  const std::vector<Case> cases = {
      {"finished call never abandons", [](RecordingGuard&) {}, "",
       {"check", "reserve", "start", "finish"}, InvocationStatus::ok},
      {"reserve refused: no row, no abandon", [](RecordingGuard& g) { g.refuse_reserve = "quota used up"; },
       "quota used up", {"check", "reserve"}, std::nullopt},
      {"start refused: abandoned unstarted, row failed", [](RecordingGuard& g) { g.refuse_start = "not now"; },
       "not now", {"check", "reserve", "start", "abandon"}, InvocationStatus::failed},
      {"finish refused: abandoned started", [](RecordingGuard& g) { g.refuse_finish = "over budget"; },
       "over budget", {"check", "reserve", "start", "finish", "abandon(started)"}, InvocationStatus::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture fx;
    auto tool = adapter({desc("t.write", RiskTier::mutate)});
    auto engine = fx.engine();
    EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
    auto guard = std::make_shared<RecordingGuard>();
    c.set(*guard);
    engine->add_guard(guard);
    auto r = engine->execute("p", "t.write", Json::object());
    EXPECT_EQ(message(r), c.error);
    EXPECT_EQ(guard->events(), c.events);
    auto rows = fx.invocations("p");
    // An empty row in the table means that the store must hold nothing at all for the project.
    if (!c.row) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].status, *c.row);
    }
    // The tool ran exactly in the cases whose row ends ok. An empty optional compares unequal to
    // any status, so the refused reserve expects no call.
    EXPECT_EQ(tool->calls.load(), c.row == InvocationStatus::ok ? 1 : 0);
  }
}

TEST(EngineGuardTest, ARunningRowIsMarkedFailedWhenTheCallEndsBeforeTheTool) {
  StoreFixture fx;
  // A child project whose parent names a folder that is not there.
  auto parent = Project::make("parent", "");
  parent.workspace = (fx.dir / "gone").string();
  auto child = Project::make("child", "");
  // The child sets no folder of its own, so its workspace is looked up through the parent, whose
  // folder does not exist.
  child.parent = parent.id;
  ASSERT_TRUE(store::store_project_put(*fx.store, parent).has_value());
  ASSERT_TRUE(store::store_project_put(*fx.store, child).has_value());
  auto tool = adapter({desc("t.read", RiskTier::read)});
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());
  // The workspace is resolved after the running row is written but before the tool starts. This
  // failure therefore returns an error and must also close the row as failed, or the row would
  // claim a run that never began.
  auto r = engine->execute(child.id, "t.read", Json::object());
  EXPECT_EQ(message(r), "io: " + (fx.dir / "gone").string() + " is not there");
  auto rows = fx.invocations(child.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, InvocationStatus::failed);
  EXPECT_EQ(rows[0].error, "io: " + (fx.dir / "gone").string() + " is not there");
  EXPECT_EQ(tool->calls.load(), 0);
}

// ---------------------------------------------------------------- publication

TEST(EnginePublicationTest, ProducedArtifactsAreStoredAllOrNone) {
  StoreFixture fx;
  std::vector<ProducedItem> items = {item("a.txt", "alpha"), item("b.txt", "beta"), item("c.txt", "gamma")};
  // Declared as a read in spite of its name, so it passes the gate without approval and the test
  // is left with publication alone.
  auto tool = adapter({desc("t.write", RiskTier::read)}, [&](auto, auto&, auto&) -> ToolResult {
    ToolOutput out;
    out.produced = items;
    return out;
  });
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(tool), qiv::testing::HasValue());

  // The first item's content is stored and the second put fails. Contents go in before any
  // artifact row, so stopping here leaves no rows and nothing in the index.
  fx.blobs->fail_on_put = 2;
  auto failed = engine->execute("p", "t.write", Json::object());
  EXPECT_EQ(message(failed), "store: io: disk full");
  EXPECT_TRUE(store::store_artifact_list(*fx.store, "p").value().empty());
  EXPECT_TRUE(fx.index->added().empty());
  auto rows = fx.invocations("p");
  ASSERT_EQ(rows.size(), 1u);
  // The tool ran: its row is left running, so no one takes it as not run.
  EXPECT_EQ(rows[0].status, InvocationStatus::running);

  // Zero switches the failure off. The next call is a new invocation and produces the same three
  // items again.
  fx.blobs->fail_on_put = 0;
  auto ok = engine->execute("p", "t.write", Json::object());
  ASSERT_TRUE(ok.has_value()) << message(ok);
  // An artifact's id is the BLAKE3 hash of its content, and the ids keep the order in which the
  // tool listed its items.
  EXPECT_EQ(ok->produced, (std::vector<std::string>{blake3_hex("alpha"), blake3_hex("beta"), blake3_hex("gamma")}));
  EXPECT_EQ(store::store_artifact_list(*fx.store, "p").value().size(), 3u);
}

TEST(EnginePublicationTest, KindsMetaAndIndexing) {
  // Recognises only names ending in ".md". For other names it gives no answer, and the kind is
  // then worked out from the content.
  struct FixedView final : FileViewResolver {
    std::optional<std::string> view_kind(std::string_view name, std::string_view) const override {
      if (name.ends_with(".md")) return "markdown";
      return std::nullopt;
    }
  };
  StoreFixture fx;
  // Picked for the edges of the choice of kind: "123" would parse as JSON but counts as text,
  // "{not json" looks like JSON but does not parse, an empty item stays a blob, and the bytes FF
  // FE are not valid UTF-8 and so become binary.
  std::vector<ProducedItem> items = {
      item("a.json", R"({"k":1})"),
      item("n.txt", "123"),
      item("brace.txt", "{not json"),
      item("empty", ""),
      item("raw", std::string("\xFF\xFE", 2)),
      item("notes.md", "# hi"),
      item("old.txt", "before", "src/old.txt", true),
      item("new.txt", "after", "src/new.txt"),
      item("kept.src", "int x;", std::nullopt, false, artifact_kind::Source{}),
  };
  auto engine = fx.engine();
  engine->add_view_resolver(std::make_shared<FixedView>());
  EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.write", RiskTier::read)}, [&](auto, auto&, auto&) -> ToolResult {
    ToolOutput out;
    out.produced = items;
    return out;
  })), qiv::testing::HasValue());
  auto r = engine->execute("p", "t.write", Json::object());
  ASSERT_TRUE(r.has_value()) << message(r);
  // Must stop the test on a mismatch, because the loop below uses one index for the items, the
  // produced ids and the expectations.
  ASSERT_EQ(r->produced.size(), items.size());

  struct Expect {
    std::string kind;
    Json meta;
  };
  // Runs parallel to items, entry by entry, so adding an item means adding an expectation at the
  // same place. Meta is null unless the item has a path; "before" appears only when it is true.
  const std::vector<Expect> expected = {
      {"json", nullptr},
      {"text", nullptr},
      {"text", nullptr},
      {"blob", nullptr},
      {"binary", nullptr},
      {"markdown", nullptr},
      {"text", Json::object({{"path", "src/old.txt"}, {"before", true}})},
      {"text", Json::object({{"path", "src/new.txt"}})},
      {"source", nullptr},
  };
  std::vector<std::string> indexed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    auto art = store::store_artifact_get(*fx.store, "p", r->produced[i]).value();
    ASSERT_TRUE(art.has_value());
    EXPECT_EQ(artifact_kind_text(art->kind), expected[i].kind);
    EXPECT_TRUE(json_equal(art->meta, expected[i].meta)) << print_json(art->meta);
    EXPECT_EQ(rec::write_value(art->provenance), Json::object({{"source", "produced"}, {"invocation", r->id}}));
  }
  // Text-like content only, and never the content from before a change.
  EXPECT_EQ(fx.index->added(),
            (std::vector<std::string>{blake3_hex(R"({"k":1})") + ":json", blake3_hex("123") + ":text",
                                      blake3_hex("{not json") + ":text", blake3_hex("# hi") + ":markdown",
                                      blake3_hex("after") + ":text", blake3_hex("int x;") + ":source"}));
}

TEST(EnginePublicationTest, AToolThatPublishesItself) {
  StoreFixture fx;
  struct Case {
    const char* name;
    bool commit;
    bool tool_fails;
    bool other_created_at;
    std::string expect;  // error text of the invocation, "published", or a RuntimeError text
  };
  // With the flag set, the engine looks for the tool's own record. If none was committed, a tool
  // error keeps its own text, and a tool that reported success is recorded as failed. A record
  // that is found must still be the same invocation: a different created_at makes it a conflict,
  // returned as an error.
  const std::vector<Case> cases = {
      {"committed: returned as published", true, false, false, "published"},
      {"nothing committed after success", false, false, false, "Atomic publication was not committed"},
      {"nothing committed after a tool error", false, true, false, "tool error: no space"},
      {"published record of another identity", true, false, true,
       "store: immutable record conflicts with existing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = fx.engine();
    EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.write", RiskTier::read)}, [&](auto, auto&, const CallContext& cx) -> ToolResult {
      // Set before the commit and before any failure, so the engine goes by the tool's own record
      // in all four cases and sets aside the output returned below.
      cx.published->store(true);
      if (c.commit) {
        // The tool's own commit: its final record replaces the running row.
        auto running = store::store_invocation_get(*fx.store, *cx.project, *cx.invocation).value().value();
        // Starts from the stored running row, so the fields that identify the invocation stay
        // equal; only the outcome is changed, except where a case alters created_at on purpose.
        Invocation final_state = running;
        final_state.status = InvocationStatus::ok;
        final_state.output = "from the tool";
        final_state.produced = {"tool-artifact"};
        if (c.other_created_at) final_state.created_at = Timestamp::from_civil(2001, 1, 1);
        // The replacement depends on the row still being the running one that was just read; true
        // means that it was exchanged.
        EXPECT_TRUE(store::store_invocation_transition(*fx.store, *cx.project, running, final_state).value());
        fx.publications->publish(*cx.project, final_state);
      }
      if (c.tool_fails) return std::unexpected(ToolError::tool("no space"));
      ToolOutput out;
      // Differs from the committed output on purpose, so the checks can tell which of the two the
      // engine returned.
      out.value = "from the output";
      out.produced = {item("ignored.txt", "x")};
      return out;
    })), qiv::testing::HasValue());
    auto r = engine->execute("p", "t.write", Json::object());
    if (c.expect == "published") {
      ASSERT_TRUE(r.has_value()) << message(r);
      EXPECT_EQ(r->output, "from the tool");
      EXPECT_EQ(r->produced, std::vector<std::string>{"tool-artifact"});
      EXPECT_EQ(fx.invocation("p", r->id)->output, "from the tool");
    } else if (c.expect.starts_with("store:")) {
      EXPECT_EQ(message(r), c.expect);
    } else {
      ASSERT_TRUE(r.has_value()) << message(r);
      EXPECT_EQ(r->status, InvocationStatus::failed);
      EXPECT_EQ(r->error, c.expect);
      EXPECT_EQ(fx.invocation("p", r->id)->status, InvocationStatus::failed);
    }
    // "ignored.txt" must not be stored in any of the cases: a tool that publishes itself has its
    // returned items left alone.
    EXPECT_TRUE(store::store_artifact_list(*fx.store, "p").value().empty());
  }
}

// ---------------------------------------------------------------- pictures and prior states

TEST(EnginePictureTest, PicturesAreTakenOnceAndTheLatestTwelveFound) {
  StoreFixture fx;
  auto engine = fx.engine();
  int n = 0;
  EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.shot", RiskTier::read)}, [&](auto, auto&, auto&) -> ToolResult {
    ToolOutput out;
    // A plain int is enough although the tool runs on other threads: the calls are made one at a
    // time, and each returns after its tool has finished.
    ++n;
    // One byte holding the call's number. The call whose id is ids[i] is number i + 1, so the
    // picture of ids[1] holds 2.
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(1, static_cast<std::uint8_t>(n));
    out.pictures = {{"image/png", bytes}, {"image/jpeg", bytes}};
    out.befores = {{"a.txt", std::make_shared<const std::string>("old")}};
    return out;
  })), qiv::testing::HasValue());
  std::vector<std::string> ids;
  // Thirteen calls are one more than the twelve kept, so the first call's picture has dropped out
  // and ids[1] is the oldest still found.
  for (int i = 0; i < 13; ++i) {
    auto r = engine->execute("p", "t.shot", Json::object()).value();
    ids.push_back(r.id);
    // Taking hands over both pictures and leaves none for a second take, yet the lookup by locator
    // below still works, because the first picture is kept apart for it.
    auto taken = engine->take_pictures(r.id);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_TRUE(engine->take_pictures(r.id).empty());
  }
  EXPECT_FALSE(engine->picture_by_locator(ids[0]).has_value());
  for (const auto& locator : {"inv:" + ids[1], "inv:inv:" + ids[1], ids[1]}) {
    auto found = engine->picture_by_locator(locator);
    ASSERT_TRUE(found.has_value()) << locator;
    // Of the call's two pictures the PNG came first, so that is the one a locator finds; the JPEG
    // is reachable only by taking.
    EXPECT_EQ(found->media_type, "image/png");
    EXPECT_EQ(found->bytes->at(0), 2);
  }
  auto befores = engine->befores(ids[5]);
  ASSERT_EQ(befores.size(), 1u);
  EXPECT_EQ(*befores[0].content, "old");
}

// A call nobody takes the pictures of (one the person ran by hand) still
// shows its picture, and reading it leaves it there.
TEST(EnginePictureTest, APictureIsFoundWithoutBeingTakenAndReadingKeepsIt) {
  StoreFixture fx;
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.shot", RiskTier::read)}, [&](auto, auto&, auto&) -> ToolResult {
    return ToolOutput::of(Json::object()).with_image("image/png", {7});
  })), qiv::testing::HasValue());
  const auto id = engine->execute("p", "t.shot", Json::object()).value().id;
  for (int read = 0; read < 2; ++read) {
    auto found = engine->picture_by_locator(id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->bytes->at(0), 7);
  }
  // The two reads above did not use up the picture, and taking it now does not remove the copy the
  // locator finds.
  EXPECT_EQ(engine->take_pictures(id).size(), 1u);
  EXPECT_TRUE(engine->picture_by_locator(id).has_value());
}

// Nothing the engine keeps per call may grow for the life of the program:
// pictures nobody takes and prior states go with the oldest calls.
TEST(EnginePictureTest, UntakenPicturesAndPriorStatesAreKeptForTheLatestCallsOnly) {
  StoreFixture fx;
  auto engine = fx.engine();
  EXPECT_THAT(engine->try_register_adapter(adapter({desc("t.shot", RiskTier::read)}, [&](auto, auto&, auto&) -> ToolResult {
    ToolOutput out;
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(1, 0);
    out.pictures = {{"image/png", bytes}};
    out.befores = {{"a.txt", std::make_shared<const std::string>("old")}};
    return out;
  })), qiv::testing::HasValue());
  std::vector<std::string> ids;
  // Prior states are kept for the latest 256 calls, so 257 calls push out exactly one: ids[0] has
  // lost its states and ids[1] still has them.
  for (int i = 0; i < 257; ++i) ids.push_back(engine->execute("p", "t.shot", Json::object()).value().id);
  EXPECT_TRUE(engine->befores(ids[0]).empty());
  EXPECT_EQ(engine->befores(ids[1]).size(), 1u);
  // Untaken pictures have a smaller limit of 64 calls. The newest 64 are ids[193] to ids[256], so
  // ids[192], which is 256 - 64, is the last one lost and ids[193] the oldest one left.
  EXPECT_TRUE(engine->take_pictures(ids[256 - 64]).empty());
  EXPECT_EQ(engine->take_pictures(ids[256 - 63]).size(), 1u);
  EXPECT_EQ(engine->take_pictures(ids[256]).size(), 1u);
}

}  // namespace
}  // namespace qiv::runtime
