// The error texts that placed-agent calls hand on unchanged, and the record
// forms another runtime reads back, pinned in one table each: what the page
// shows, what a log shows, and the JSON a peer must meet.
#include <gtest/gtest.h>

#include "qiv/connect/error.hpp"
#include <cerrno>
#include <system_error>

#include "qiv/core/error_text.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/registry_error.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/token_check_error.hpp"
#include "qiv/core/records/tool_error.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/store/error.hpp"

namespace qiv::ui {
namespace {

using store::StoreErrorKind;

// Both renderings of an error: what the page shows and what a log shows.
struct Forms {
  std::string shown;
  std::string debug;
};

// Serves the error types built on Error<Kind>. The plain overloads below win for the types whose
// accessors differ, so the table can call forms() on each error alike.
template <typename Kind>
Forms forms(const Error<Kind>& e) {
  return {e.full_text(), e.debug()};
}
// This type has no debug() call used here: its log form comes from a free function, and message()
// stands in for full_text().
Forms forms(const RuntimeError& e) { return {e.message(), runtime_error_debug(e)}; }
Forms forms(const ToolError& e) { return {e.text(), e.debug()}; }
Forms forms(const RegistryError& e) { return {e.full_text(), e.debug()}; }

// The rows are written by hand and nothing lists the kinds by itself, so a new kind stays untested
// until it gets a row here.
TEST(PlacedErrorForms, EveryVariantShownAndDebuggedInOneTable) {
  using connect::ConnectErrorKind;
  using orchestrate::OrchErrorKind;
  struct Case {
    // Both texts are rendered while the table is being built, so a row keeps strings and not the
    // error they came from.
    Forms got;
    // The page's text puts a prefix before some kinds only: memory_error("full") shows "memory:
    // full", while a refusal shows just its own sentence.
    std::string_view shown;
    // The log's text is the kind's name, then what it carries: nothing (`ProjectBusy`), one quoted
    // text (`Memory("full")`), or named fields in braces (`Busy { root: ..., pid: ... }`). The
    // page's prefix is not repeated in it.
    std::string_view debug;
  };
  // Has to be a named local that outlives the table: one row's expected text is a view of
  // busy.message, which would dangle if the error were a temporary.
  const auto busy = store::busy_error("/srv/store", 4242);
  // Rows that look alike can differ on purpose. The store's io_error, given a system code, takes
  // its debug kind from that code (NotFound) but keeps the "io: " prefix, and puts the context
  // before the system's words. The connections' io_error puts the system's words first and leaves
  // the context out of its debug form. A store error inside an orchestrator error keeps its own
  // debug form, while inside a RuntimeError it is only its shown text, quoted.
  const std::vector<Case> cases = {
      // The store's error.
      {forms(store::store_error(StoreErrorKind::ProjectNameConflict)), "a project with that name already exists",
       "ProjectNameConflict"},
      {forms(store::memory_error("full")), "memory: full", R"(Memory("full"))"},
      {forms(store::store_error(StoreErrorKind::RecordTooLarge)), "record exceeds its read limit", "RecordTooLarge"},
      {forms(store::store_error(StoreErrorKind::ImmutableConflict)), "immutable record conflicts with existing data",
       "ImmutableConflict"},
      {forms(store::store_error(StoreErrorKind::RecordEpochExhausted)), "record mutation clock is exhausted",
       "RecordEpochExhausted"},
      {forms(store::store_error(StoreErrorKind::ProjectBusy)), "project storage is busy; try again", "ProjectBusy"},
      {forms(store::store_error(StoreErrorKind::ProjectLocationChanged)),
       "project location changed; reload and try again", "ProjectLocationChanged"},
      {forms(store::io_error(StoreErrorKind::Io, "disk gone")), "io: disk gone", R"(Io("disk gone"))"},
      {forms(store::io_error(std::make_error_code(std::errc::no_such_file_or_directory), "open x")),
       "io: open x: No such file or directory", R"(NotFound("open x: No such file or directory"))"},
      {forms(store::sqlite_error("locked")), "sqlite: locked", R"(Sqlite("locked"))"},
      {forms(store::json_error("expected a value")), "json: expected a value", R"(Json("expected a value"))"},
      {forms(prefixed_error(StoreErrorKind::Core, "", "its own")), "its own", R"(Core("its own"))"},
      {forms(busy),
       "another QIV runtime (pid 4242) is using the store at /srv/store; stop the other writer before opening it",
       R"(Busy { root: "/srv/store", pid: 4242 })"},
      {forms(store::busy_error("/srv/store", std::nullopt)),
       "another QIV runtime is using the store at /srv/store; stop the other writer before opening it",
       R"(Busy { root: "/srv/store", pid: null })"},

      // The orchestrator's error; Store shows the store's text alone.
      {forms(orchestrate::unknown_agent_error("Writer")), "no agent named `Writer`", R"(UnknownAgent("Writer"))"},
      {forms(orchestrate::unknown_task_error("t-1")), "no task `t-1`", R"(UnknownTask("t-1"))"},
      {forms(orchestrate::agent_terminated_error("Writer")), "agent `Writer` is terminated", R"(Terminated("Writer"))"},
      {forms(orchestrate::orch_refusal("not now")), "not now", R"(NotAllowed("not now"))"},
      {forms(orchestrate::orch_runtime_error(RuntimeError::from_provider("down"))), "provider: down",
       R"(Runtime(Provider("down")))"},
      {forms(orchestrate::orch_runtime_error("the turn was dropped")), "the turn was dropped",
       R"(Runtime("the turn was dropped"))"},
      {forms(orchestrate::orch_store_error(store::store_error(StoreErrorKind::ProjectBusy))),
       "project storage is busy; try again", "Store(ProjectBusy)"},
      {forms(orchestrate::orch_store_error(busy)), busy.message, R"(Store(Busy { root: "/srv/store", pid: 4242 }))"},
      {forms(orchestrate::orch_provider_error("no model account serves `x`")), "no model account serves `x`",
       R"(Provider("no model account serves `x`"))"},
      {forms(orchestrate::orch_json_error("missing `name`")), "missing `name`", R"(Json("missing `name`"))"},

      // The engine's error; Store shows "store: " before the store's text.
      {forms(RuntimeError::not_allowed("no")), "no", R"(NotAllowed("no"))"},
      {forms(RuntimeError::memory_changed()),
       "project memory changed while waiting for the model; continue to use the current correction", "MemoryChanged"},
      {forms(RuntimeError::unknown_action("files.raed")), "unknown action: files.raed",
       R"(UnknownAction("files.raed"))"},
      {forms(RuntimeError::project_not_found("p-9")), "project not found: p-9", R"(ProjectNotFound("p-9"))"},
      {forms(RuntimeError::project_scope_mismatch()), "the tool view belongs to a different project",
       "ProjectScopeMismatch"},
      {forms(RuntimeError::artifact_not_found("a-1")), "artifact not found: a-1", R"(ArtifactNotFound("a-1"))"},
      {forms(RuntimeError::io("gone")), "io: gone", R"(Io("gone"))"},
      {forms(RuntimeError::from_store(store::store_error(StoreErrorKind::ProjectBusy))),
       "store: project storage is busy; try again", R"(Store("project storage is busy; try again"))"},
      {forms(RuntimeError::adapter(ToolError::tool("odd"))), "adapter: tool error: odd", R"(Adapter(Tool("odd")))"},
      {forms(RuntimeError::from_provider("down")), "provider: down", R"(Provider("down"))"},
      {forms(RuntimeError::out_of_credit("mock", "top up first")), "top up first",
       R"(OutOfCredit { provider: "mock", message: "top up first" })"},
      {forms(RuntimeError::json("bad")), "json: bad", R"(Json("bad"))"},
      {forms(RuntimeError::unusable_reply("mock", "no text")), "the model's reply could not be used: no text",
       R"(UnusableReply { provider: "mock", detail: "no text" })"},
      {forms(RuntimeError::plugin("plugin says")), "plugin says", R"(Plugin("plugin says"))"},
      {forms(RuntimeError::stale_execution_mode()), "the execution mode changed in another window",
       "StaleExecutionMode"},

      // The tools' error.
      {forms(ToolError::unknown_action("x.y")), "unknown action: x.y", R"(UnknownAction("x.y"))"},
      {forms(ToolError::bad_input("files.read", "`path` is required")),
       "invalid input for `files.read`: `path` is required",
       R"(BadInput { action: "files.read", detail: "`path` is required" })"},
      {forms(ToolError::artifact_not_found("a-1")), "artifact not found: a-1", R"(ArtifactNotFound("a-1"))"},
      {forms(ToolError::tool_unavailable("git", "not installed")), "tool `git` unavailable: not installed",
       R"(ToolUnavailable { tool: "git", detail: "not installed" })"},
      {forms(ToolError::tool_failed("git", 128, "fatal")), "tool `git` failed (exit 128): fatal",
       R"(ToolFailed { tool: "git", code: 128, stderr: "fatal" })"},
      {forms(ToolError::parse("bad")), "parse error: bad", R"(Parse("bad"))"},
      {forms(ToolError::tool("odd")), "tool error: odd", R"(Tool("odd"))"},
      {forms(ToolError::io("gone")), "io: gone", R"(Io("gone"))"},
      {forms(ToolError::json("bad")), "json: bad", R"(Json("bad"))"},

      // The connections' error: no prefix but the secret store's.
      {forms(connect::connect_error(ConnectErrorKind::NotSetUp, "set it up")), "set it up", R"(NotSetUp("set it up"))"},
      {forms(connect::connect_error(ConnectErrorKind::Cancelled, "stopped")), "stopped", R"(Cancelled("stopped"))"},
      {forms(connect::connect_error(ConnectErrorKind::Provider, "quota")), "quota", R"(Provider("quota"))"},
      {forms(connect::refused("no")), "no", R"(Refused("no"))"},
      {forms(connect::connect_error(ConnectErrorKind::NotConnected, "not connected")), "not connected",
       R"(NotConnected("not connected"))"},
      {forms(connect::secrets_error("locked")), "secret store: locked", R"(Secrets("locked"))"},
      {forms(connect::unknown_capability("calendar")), "unknown capability `calendar`", R"(Unknown("calendar"))"},
      {forms(connect::http_error("timed out")), "timed out", R"(Http("timed out"))"},
      {forms(connect::io_error(ENOENT, "reading x")), "No such file or directory: reading x",
       R"(Io("No such file or directory"))"},

      // A signed token's check and a registry's refusal.
      {forms(token_check_error(TokenCheckErrorKind::Unverified, "bad signature")), "not verified: bad signature",
       R"(Unverified("bad signature"))"},
      {forms(token_check_error(TokenCheckErrorKind::Unbound, "user-2")), "another account: user-2",
       R"(Unbound("user-2"))"},
      {forms(token_check_error(TokenCheckErrorKind::Malformed, "two parts")), "malformed: two parts",
       R"(Malformed("two parts"))"},
      {forms(RegistryError{404, "not_found", "no such entry"}), "no such entry",
       R"(RegistryError { status: 404, code: "not_found", message: "no such entry" })"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each row that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.shown, c.shown);
    // The expected page text labels the row in a failure, since debug forms alone can be hard to
    // place in a table this long.
    EXPECT_EQ(c.got.debug, c.debug) << c.shown;
  }
}

TEST(PlacedErrorForms, DebugFormsQuoteWhatTheyCarry) {
  // A carried text is quoted whole, so a quote or a line break in it cannot
  // pass for the end of the field in a log line.
  EXPECT_EQ(orchestrate::unknown_agent_error("a \"b\"\nc").debug(), R"(UnknownAgent("a \"b\"\nc"))");
  // The path is text and gets its quotes escaped; the pid is written bare, as a number.
  EXPECT_EQ(store::busy_error("/srv/\"x\"", 1).debug(), R"(Busy { root: "/srv/\"x\"", pid: 1 })");
  // The fields are carried along when an error is copied or moved.
  const auto original = store::busy_error("/srv/store", 7);
  // The error goes through a copy, a move out of that copy, and an assignment back into the
  // moved-from object. The debug form names root and pid, so losing them at any of these steps
  // would show in the two comparisons below.
  store::StoreError copy = original;
  store::StoreError moved = std::move(copy);
  copy = moved;
  EXPECT_EQ(copy.debug(), original.debug());
  EXPECT_EQ(moved.debug(), original.debug());
  // Asserted first because the next line dereferences the result. The pid is kept as the text "7",
  // although the debug form prints it without quotes.
  ASSERT_NE(moved.fields.find("pid"), nullptr);
  EXPECT_EQ(*moved.fields.find("pid"), "7");
  // An error's causes stay in its text, not in its debug form.
  auto caused = store::sqlite_error("locked").because("while saving");
  // A cause is added at the end after ": ", behind the kind's prefix and the first text.
  EXPECT_EQ(caused.full_text(), "sqlite: locked: while saving");
  EXPECT_EQ(caused.debug(), R"(Sqlite("locked"))");
}

// These forms pass between runtimes that need not be the same age, so a changed name, key or shape
// here can make a peer refuse the record.
TEST(PlacedRecordForms, TheFormsAPeerReadsBack) {
  // The element type is spelled out because nested braces alone give the compiler nothing to
  // deduce a pair from. A new state needs its own line here.
  for (const auto& [state, name] : std::vector<std::pair<orchestrate::AgentState, std::string>>{
           {orchestrate::AgentState::idle, "idle"},
           {orchestrate::AgentState::running, "running"},
           {orchestrate::AgentState::waiting, "waiting"},
           {orchestrate::AgentState::suspended, "suspended"},
           {orchestrate::AgentState::terminated, "terminated"}}) {
    // A state is written as a bare string, not as an object around one.
    EXPECT_EQ(rec::write_value(state), Json(name));
  }

  // An artifact of a kind of its own, produced by a call: seven keys in
  // order whatever the order of its meta, and the bare name "other" refused.
  auto artifact = Artifact::make("a-1", "part.step", artifact_kind::Other{"cad"}, 3, provenance::Produced{"i-1"});
  // The keys are deliberately out of alphabetical order, so sorting them anywhere on the way would
  // change the dump compared below.
  artifact.meta = Json{{"z", 1}, {"a", 2}};
  std::string text;
  // Goes through written text and a parse, so the order checked is the one a peer receives. The
  // assert keeps a failed write from being parsed.
  ASSERT_TRUE(artifact.write_json(text));
  const Json artifact_json = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : artifact_json.items()) keys.push_back(key);
  // Compared as a list, so a key that is added, dropped or moved fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "size", "created_at", "provenance", "meta"}));
  // A kind with a name of its own is an object with the single key "other", which leaves room for
  // the name "cad".
  EXPECT_EQ(artifact_json["kind"], (Json{{"other", "cad"}}));
  // "source" tells which form of provenance this is, and the call's id stands beside it under
  // "invocation".
  EXPECT_EQ(artifact_json["provenance"], (Json{{"source", "produced"}, {"invocation", "i-1"}}));
  EXPECT_EQ(artifact_json["meta"].dump(), R"({"z":1,"a":2})");
  EXPECT_TRUE(rec::read<ArtifactKind>(Json{{"other", "cad"}}));
  // The bare word would lose the kind's own name, so the reader refuses it and does not make one
  // up.
  EXPECT_FALSE(rec::read<ArtifactKind>(Json("other")));
  // Without "source" nothing says which form is meant, even though the invocation is there.
  EXPECT_FALSE(rec::read<Provenance>(Json{{"invocation", "i-1"}}));

  ResearchState s;
  // Checked before the date is set below: a state with no date yet reads as null.
  EXPECT_TRUE(s.to_json()["updated_at"].is_null());
  graph_link(s.graph, "the fix", "the test", EdgeRel::tested_by);
  s.updated_at = Timestamp::from_civil(2024, 3, 1, 12, 0, 0);
  const Json written = s.to_json();
  // The relation is written with a hyphen, unlike the enumerator's underscore.
  EXPECT_EQ(written["graph"]["edges"][0]["rel"], "tested-by");
  // The second number is the day of the year, not a month: 31 days of January + 29 of February in
  // a leap year + 1 = 61. The hour, 12, follows, and the rest are zero.
  EXPECT_EQ(written["updated_at"], Json::array({2024, 61, 12, 0, 0, 0, 0, 0, 0}));

  // A peer's agent list reads whole or not at all.
  orchestrate::AgentRecord one;
  one.name = one.spec.name = "Writer";
  one.project = one.scope = "p";
  // A record that was just written must read back, which shows that the two refusals below are due
  // to the input and not to the reader.
  EXPECT_TRUE(rec::read<std::vector<orchestrate::AgentRecord>>(Json::array({rec::write_value(one)})));
  // An object is not taken for an empty list, so a wrong answer cannot pass for "no agents there".
  EXPECT_FALSE(rec::read<std::vector<orchestrate::AgentRecord>>(Json::object()));
  // One short row spoils the whole list. If it were dropped instead, place_agent could miss an
  // agent that is live on the place and start a second one.
  EXPECT_FALSE(rec::read<std::vector<orchestrate::AgentRecord>>(Json::array({rec::write_value(one), Json{{"name", "x"}}})));
}

}  // namespace
}  // namespace qiv::ui
