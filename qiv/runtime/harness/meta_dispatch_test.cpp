/*
 * Runs dispatch_meta_tool against a real engine and store from the shared fixture, with small
 * fakes for the person, the capability source, knowledge and artifact search. Each test sets
 * fields of one MetaToolInput, sends calls through `call` or `reply`, and then checks the reply
 * text, the events caught by the sink, the metrics and, for records, the rows in the database.
 * State builds up across the calls of one test, so later expectations depend on earlier calls, and
 * several tests clear the events between steps.
 */
#include "qiv/runtime/harness/meta_dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qiv/runtime/harness/harness_test_support.hpp"
#include "qiv/runtime/harness/working_state.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"

namespace qiv::runtime::harness {
namespace {

using ::testing::ElementsAre;
using testing::descriptor;
using testing::StubAdapter;

// Stands in for the person at the approvals gate: gives the same decision to every request and
// keeps a copy of each, so a test can read what was asked.
class DispatchAsker final : public ApprovalAsker {
 public:
  explicit DispatchAsker(ApprovalDecision d) : decision(d) {}
  std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token) override {
    asked.push_back(request);
    return decision;
  }
  // Public and mutable, so a test can change the answer between two calls while the gate keeps the
  // same asker.
  ApprovalDecision decision;
  std::vector<ApprovalRequest> asked;
};

// Answers with the verb and the need exactly as received, so a reply shows which method ran and
// whether the need was trimmed on the way.
class FakeCapabilities final : public CapabilitySource {
 public:
  std::string find(std::string_view need, std::stop_token) override { return "found " + std::string(need); }
  std::string propose(std::string_view need, std::stop_token) override { return "propose " + std::string(need); }
  AcquireOutcome acquire(std::string_view need, bool approved, std::stop_token) override {
    // Keeps the raw need together with the approval flag that the dispatcher passed.
    acquired.emplace_back(std::string(need), approved);
    AcquireOutcome a;
    // The text tells the two cases apart: "added" for an approved call, "plan for" for one without
    // approval.
    a.text = approved ? "added " + std::string(need) : "plan for " + std::string(need);
    // Brings an adapter even when not approved, which lets tests see that the dispatcher hands on
    // whatever the source returns.
    a.adapters.push_back(std::make_shared<StubAdapter>("cal", std::vector<ActionDescriptor>{}));
    return a;
  }
  bool has_connectable() const override { return true; }
  std::optional<std::string> connectable_note() const override { return "  "; }
  bool knows(std::string_view) const override { return true; }
  bool asks_first(std::string_view) const override {
    // Counts the questions, so tests can prove that the dispatcher did not consult the source. The
    // counter is mutable because this method is const.
    ++approval_questions;
    return needs;
  }
  // Starts as true, meaning the person must be asked; a test sets it to false to reach the unasked
  // path.
  bool needs = true;
  mutable int approval_questions = 0;
  std::vector<std::pair<std::string, bool>> acquired;
};

// Returns two fixed items, the second holding the limit as text, so the default limit can be read
// from the reply. The query "none" gives the empty result.
class Knowledge final : public KnowledgeSource {
 public:
  std::vector<KnowledgeItem> search(std::string_view query, std::uint64_t limit) const override {
    if (query == "none") return {};
    return {{"[kb:docs]", "how it works"}, {"[kb:ref]", std::to_string(limit)}};
  }
};

// Ignores project, query and limit and returns the list the test filled in, so the limit does not
// shorten it.
class Hits final : public ArtifactSearch {
 public:
  std::vector<ArtifactHit> search(std::string_view, std::string_view, std::uint64_t) const override { return hits; }
  std::vector<ArtifactHit> hits;
};

// Holds everything the input points at as members, because MetaToolInput keeps bare pointers that
// must stay valid through each call.
class MetaDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files adapter has one reading and one changing action, so Plan mode hides part of it;
    // mail has a changing action alone, so Plan mode hides it whole.
    auto changing = descriptor("files.write", RiskTier::mutate, "write a file");
    EXPECT_THAT(fx.engine->try_register_adapter(std::make_shared<StubAdapter>(
        "files", std::vector<ActionDescriptor>{descriptor("files.read", RiskTier::read, "read a file"), changing})), qiv::testing::HasValue());
    EXPECT_THAT(fx.engine->try_register_adapter(
        std::make_shared<StubAdapter>("mail", std::vector<ActionDescriptor>{descriptor("mail.send", RiskTier::mutate, "send")})), qiv::testing::HasValue());
    in.engine = fx.engine.get();
    in.project = "p";
    in.session_id = "s1";
    // Approvals, capabilities, knowledge and artifact search stay unset here; tests that need them
    // add them, and the others meet the "not configured" replies.
    in.loaded_actions = &loaded;
    in.acquired_adapters = &acquired;
    in.research = &research;
    in.metrics = &metrics;
    in.events = &sink;
  }

  MetaToolOutcome call(std::string name, Json args = Json::object()) {
    // Kept in a member, not a local, since in.call still points at it after this function returns.
    current = Call{"c1", std::move(name), std::move(args)};
    in.call = &current;
    return dispatch_meta_tool(in);
  }
  std::string reply(std::string name, Json args = Json::object()) {
    // For calls expected to succeed: an error in the outcome fails the test with its message, and
    // the empty string lets the test run on.
    auto out = call(std::move(name), std::move(args));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : "";
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    // Reads the type through the written JSON form, so the expected tags are the names used on the
    // wire.
    for (const auto& e : events) out.push_back(harness_event_write(e)["type"].get<std::string>());
    return out;
  }
  std::vector<std::string> rows(const std::string& sql) {
    // Opens the database file directly, so the check does not depend on the store's own reading
    // code.
    return store::testing::RawDb(fx.store->root() / "meta.db").rows(sql);
  }
  Invocation stored(std::string id, Json output, std::int64_t at_nanos) {
    Invocation inv = Invocation::make("files.read", RiskTier::read, Json::object());
    inv.id = std::move(id);
    inv.status = InvocationStatus::ok;
    inv.output = std::move(output);
    // The caller sets the creation time, so the order of the stored calls does not depend on the
    // clock.
    inv.created_at = Timestamp::from_unix_nanos(at_nanos);
    EXPECT_TRUE(store::store_invocation_insert(*fx.store, "p", inv).has_value());
    return inv;
  }

  testing::StoreFixture fx;
  MetaToolInput in;
  Call current;
  std::vector<std::string> loaded;
  std::vector<std::shared_ptr<ToolAdapter>> acquired;
  Json research = Json::object();
  Metrics metrics = Metrics::start();
  std::vector<HarnessEvent> events;
  // Captures this and appends to `events`, so the fixture must outlive every call that uses the
  // sink.
  EventSink sink = [this](HarnessEvent e) { events.push_back(std::move(e)); };
};

// The name is neither trimmed nor lowered, unlike action names: a capital or a trailing blank
// makes it unknown.
TEST_F(MetaDispatchTest, UnknownNamesAreRepeatedAsGiven) {
  EXPECT_EQ(reply("Present"), "error: unknown meta-tool `Present`.");
  EXPECT_EQ(reply("present "), "error: unknown meta-tool `present `.");
  EXPECT_TRUE(events.empty());
}

TEST_F(MetaDispatchTest, PresentDescribesAndEmitsTheDirective) {
  // A number as the view reads as empty text, so the reply is the usage error and no event is
  // sent.
  EXPECT_EQ(reply("present", Json::object({{"view", 5}})), "error: `present` needs a `view` (file, artifact, evidence, \u2026).");
  EXPECT_TRUE(events.empty());
  // The empty locator counts as not given: it is absent from the description and, checked below,
  // from the directive.
  EXPECT_EQ(reply("present", Json::object({{"view", "file"}, {"path", "docs/a.md"}, {"note", "look"}, {"locator", ""}})),
            "presented to the user: show file docs/a.md \u2014 look");
  // The description shortens the id to 12 characters, while the event carries it in full.
  EXPECT_EQ(reply("present", Json::object({{"view", "artifact"}, {"artifact", "0123456789abcdefghij"}})),
            "presented to the user: show artifact [0123456789ab]");
  ASSERT_EQ(events.size(), 2U);
  const auto& first = std::get<event::Present>(events[0]).directive;
  EXPECT_EQ(first.path, std::optional<std::string>("docs/a.md"));
  EXPECT_FALSE(first.locator.has_value());
  EXPECT_EQ(std::get<event::Present>(events[1]).directive.artifact, std::optional<std::string>("0123456789abcdefghij"));
  // Without a sink the event is dropped and the reply is unchanged.
  in.events = nullptr;
  EXPECT_EQ(reply("present", Json::object({{"view", "terminal"}, {"locator", "npm test"}})),
            "presented to the user: show terminal npm test");
}

// Each row gives one view with one argument and says whether it is shown. A refused row must
// produce an error reply and no event, an accepted one exactly one event.
TEST_F(MetaDispatchTest, PresentRefusesWhatCouldActWithoutThePerson) {
  struct Case {
    const char* view;
    const char* key;
    std::string value;
    bool shown;
  };
  // The terminal rows cover line breaks, an escape, a tab and U+0085, which takes two bytes. The
  // path rows cover climbing out, both kinds of root and a drive letter, next to one path whose
  // ".." stays inside. The last row shows that a locator is not restricted for the evidence view.
  const Case cases[] = {
      {"terminal", "locator", "rm -rf build\n", false},
      {"terminal", "locator", "ls\rrm x", false},
      {"terminal", "locator", "echo \x1b[2J", false},
      {"terminal", "locator", "a\tb", false},
      {"terminal", "locator", "echo \u0085x", false},
      {"terminal", "locator", "cargo test --all", true},
      {"browser", "locator", "https://example.com/a?b=c", true},
      {"browser", "locator", "HTTP://localhost:3000", true},
      {"browser", "locator", "file:///etc/passwd", false},
      {"browser", "locator", "javascript:alert(1)", false},
      {"browser", "locator", "https://", false},
      {"browser", "locator", "https://a.example/\nx", false},
      {"file", "path", "../secrets.txt", false},
      {"file", "path", "docs/../../x", false},
      {"file", "path", "/etc/passwd", false},
      {"file", "path", "C:\\Windows\\win.ini", false},
      {"file", "path", "\\\\server\\share", false},
      {"file", "path", "docs/./a/../b.md", true},
      {"evidence", "locator", "inv:1234", true},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so the size below counts the events of that row alone.
    events.clear();
    const std::string out = reply("present", Json::object({{"view", c.view}, {c.key, c.value}}));
    EXPECT_EQ(out.starts_with("presented to the user:"), c.shown) << c.view << " " << c.value << ": " << out;
    EXPECT_EQ(out.starts_with("error:"), !c.shown) << c.value;
    EXPECT_EQ(events.size(), c.shown ? 1U : 0U) << c.value;
  }
}

TEST_F(MetaDispatchTest, LoadActionNormalisesNamesAndRespectsPlanMode) {
  // Blanks and the double underscore are normalised, and the reply names the action in its dotted
  // form.
  EXPECT_EQ(reply("load_action", Json::object({{"name", "  files__read "}})),
            "loaded `files.read` (read a file). Its input schema is now available; call it directly.");
  EXPECT_EQ(reply("load_action", Json::object({{"name", "files.read"}})),
            "loaded `files.read` (read a file). Its input schema is now available; call it directly.");
  // Two loads under two spellings leave one entry.
  EXPECT_THAT(loaded, ElementsAre("files.read"));
  in.changes_allowed = false;
  // In Plan mode the changing action is reported as missing, and the list below stays as it was.
  EXPECT_EQ(reply("load_action", Json::object({{"name", "files.write"}})),
            "no action named `files.write`. Use list_actions to see an adapter's actions.");
  EXPECT_THAT(loaded, ElementsAre("files.read"));
  in.changes_allowed = true;
  reply("load_action", Json::object({{"name", "files.write"}}));
  EXPECT_THAT(loaded, ElementsAre("files.read", "files.write"));
  // A missing name becomes empty text and is looked up like any other.
  EXPECT_EQ(reply("load_action"), "no action named ``. Use list_actions to see an adapter's actions.");
  EXPECT_TRUE(events.empty());
}

TEST_F(MetaDispatchTest, ListActionsByNamespace) {
  // A full action name is cut to its namespace, so the whole adapter is listed.
  EXPECT_EQ(reply("list_actions", Json::object({{"adapter", "files.read"}})),
            "actions in files:\n  files.read \u2014 read a file\n  files.write \u2014 write a file\n");
  // Namespaces are compared with their case.
  EXPECT_EQ(reply("list_actions", Json::object({{"adapter", "Files"}})), "no adapter named `Files`. See the capability index.");
  in.changes_allowed = false;
  // mail is registered, but its single action changes things, so in Plan mode nothing remains to
  // list and the adapter is reported as unknown.
  EXPECT_EQ(reply("list_actions", Json::object({{"adapter", "mail"}})), "no adapter named `mail`. See the capability index.");
  EXPECT_EQ(reply("list_actions", Json::object({{"adapter", "files"}})), "actions in files:\n  files.read \u2014 read a file\n");
}

TEST_F(MetaDispatchTest, RecordNoteStoresTheMappedKindAndRepeatsTheGivenOne) {
  EXPECT_EQ(reply("record_note", Json::object({{"kind", "Finding"}, {"body", "b1"}})), "recorded Finding note.");
  EXPECT_EQ(reply("record_note", Json::object({{"kind", "evidence"}, {"body", "b2"}})), "recorded evidence note.");
  EXPECT_EQ(reply("record_note", Json::object({{"kind", "finding"}, {"body", "b3"}})), "recorded finding note.");
  // With no arguments a note is still stored; the empty kind leaves two blanks in the reply.
  EXPECT_EQ(reply("record_note"), "recorded  note.");
  // Only the exact lower-case "finding" keeps its kind; "Finding", "evidence" and the empty word
  // are stored as note.
  EXPECT_THAT(rows("SELECT kind FROM notes WHERE project_id='p' ORDER BY created_at, rowid"),
              ElementsAre("note", "note", "finding", "note"));
  EXPECT_THAT(tags(), ElementsAre("note", "note", "note", "note"));
  // The event keeps the word as given, although the row above was stored as note.
  EXPECT_EQ(std::get<event::Note>(events[0]).kind, "Finding");
  EXPECT_EQ(metrics.state_updates, 0U);
}

TEST_F(MetaDispatchTest, RecordStateUpdatesAndStoresTheWholeState) {
  // The kind "note" writes to the notes table, leaves the counter at zero and creates no
  // research_state row.
  EXPECT_EQ(reply("record_state", Json::object({{"kind", "note"}, {"text", "loose"}})), "recorded note.");
  EXPECT_EQ(metrics.state_updates, 0U);
  EXPECT_THAT(rows("SELECT kind FROM notes"), ElementsAre("note"));
  EXPECT_TRUE(rows("SELECT json FROM research_state").empty());

  EXPECT_EQ(reply("record_state", Json::object({{"kind", "hypothesis"}, {"text", "cache is stale"}})),
            "recorded hypothesis.");
  // With a capital the same word counts as a state update, and its text ends up among the
  // questions, as checked below.
  EXPECT_EQ(reply("record_state", Json::object({{"kind", "Note"}, {"text", "capital"}})), "recorded Note.");
  EXPECT_EQ(metrics.state_updates, 2U);
  const auto stored = rows("SELECT json FROM research_state WHERE project_id='p' AND session_id='s1'");
  // Two updates leave one row for the session, which holds the hypothesis and the question
  // together.
  ASSERT_EQ(stored.size(), 1U);
  auto state = research_state_from_json(*parse_json(stored[0]));
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->hypotheses.size(), 1U);
  EXPECT_THAT(state->questions, ElementsAre("capital"));
  // The caller's JSON was updated too, so the second call built on the first.
  EXPECT_EQ(research["hypotheses"][0]["text"], "cache is stale");
  EXPECT_THAT(tags(), ElementsAre("note", "state_update", "state_update"));
}

TEST_F(MetaDispatchTest, GetEvidenceFindsByLocatorAndPrefix) {
  // Two ids share the prefix abc and have different times, so a short locator fits more than one
  // call.
  stored("abc-111", Json::array({"one", "two"}), 1'000);
  stored("abc-222", Json::array({"three"}), 2'000);
  stored("a_c-333", Json::object({{"x", 1}}), 3'000);
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "inv:abc-222"}})), "1 items:\n[0] three");
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "abc-222"}})), "1 items:\n[0] three");
  // The repeated "inv:" is stripped, and the prefix abc fits two calls; the answer comes from
  // abc-111, stored first and with the earlier time.
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "inv:inv:abc"}})), "2 items:\n[0] one\n[1] two");
  // Characters that patterns would read as wildcards are themselves.
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "a_c"}})), "{\n  \"x\": 1\n}");
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "a%"}})), "no invocation matching `a%`.");
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "_bc"}})), "no invocation matching `_bc`.");
  // An empty locator names nothing.
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "inv:"}})), "no invocation matching `inv:`.");
  EXPECT_EQ(reply("get_evidence"), "no invocation matching ``.");
  // Eight lookups were made above, and the four without a match count like the others.
  EXPECT_EQ(metrics.retrievals, 8U);
  EXPECT_EQ(metrics.evidence_reused, 8U);
}

TEST_F(MetaDispatchTest, GetEvidenceArgumentsAndLabel) {
  Json many = Json::array();
  for (int i = 0; i < 50; ++i) many.push_back(i);
  stored("inv-many", many, 1'000);
  // A negative limit is unusable, so the default of 40 applies to the 50 items. The fraction
  // below, and the offset given as text, are ignored in the same way and give the same reply.
  const std::string all40 = reply("get_evidence", Json::object({{"invocation", "inv-many"}, {"limit", -5}}));
  EXPECT_TRUE(all40.starts_with("50 items (showing 1-40; pass offset=40 for more):")) << all40;
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "inv-many"}, {"limit", 2.5}})), all40);
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "inv-many"}, {"offset", "3"}})), all40);
  // Zero is a valid count and is passed on, yet the rendered view still shows one item.
  EXPECT_EQ(reply("get_evidence", Json::object({{"invocation", "inv-many"}, {"limit", 0}})),
            "50 items (showing 1-1; pass offset=1 for more):\n[0] 0");
  events.clear();
  reply("get_evidence", Json::object({{"invocation", "inv:inv-many"}, {"path", ""}, {"match", "4"}}));
  ASSERT_EQ(events.size(), 1U);
  // The label keeps the locator with its prefix; the dot before the blank comes from the path
  // given as "".
  EXPECT_EQ(std::get<event::Retrieval>(events[0]).what, "get_evidence inv:inv-many. match \"4\"");
}

TEST_F(MetaDispatchTest, SearchEvidenceListsHitsAndLinesOfTheFirstFive) {
  auto blob = fx.engine->blobs()->put("alpha line\nthe invoice total is 42\nnothing\ninvoice draft\n");
  ASSERT_TRUE(blob.has_value());
  Hits hits;
  // All seven hits share one blob with matching lines, so each could be quoted, and the five
  // counted below come from the cap alone.
  for (int i = 0; i < 7; ++i) hits.hits.push_back({*blob, "doc" + std::to_string(i) + ".txt", "text", 0.5F});
  in.artifact_search = &hits;
  const std::string out = reply("search_evidence", Json::object({{"query", "invoice total"}}));
  // A line needs just one word of the query: "invoice draft" is quoted although it lacks "total".
  // The id is cut to 12 characters.
  EXPECT_TRUE(out.starts_with("7 match(es) for \"invoice total\":\n  art:" + blob->substr(0, 12) +
                              " doc0.txt (text) score 0.50\n      > the invoice total is 42\n      > invoice draft\n"))
      << out;
  std::size_t quoted = 0;
  // Looks for the line that each quoted hit contains once, so the count equals the number of hits
  // with quotes.
  for (std::size_t at = out.find("      > the invoice"); at != std::string::npos; at = out.find("      > the invoice", at + 1)) ++quoted;
  EXPECT_EQ(quoted, 5U);
  hits.hits.clear();
  EXPECT_TRUE(reply("search_evidence", Json::object({{"query", "q"}})).starts_with("no stored file or document matches \"q\"."));
  // Without the search service the engine's store is asked. The text above was put in as a blob
  // only, and the query finds nothing.
  in.artifact_search = nullptr;
  EXPECT_TRUE(reply("search_evidence", Json::object({{"query", "q"}})).starts_with("no stored file"));
}

TEST_F(MetaDispatchTest, SearchKnowledge) {
  // The source is missing, but the attempt is still counted and its event sent, as the next two
  // checks show.
  EXPECT_EQ(reply("search_knowledge", Json::object({{"query", "tls"}})), "external knowledge is not configured for this agent.");
  EXPECT_EQ(metrics.retrievals, 1U);
  EXPECT_THAT(tags(), ElementsAre("retrieval"));
  Knowledge knowledge;
  in.knowledge = &knowledge;
  // The 4 in the second item is the limit the source received, which is the default since none was
  // given.
  EXPECT_EQ(reply("search_knowledge", Json::object({{"query", "tls"}})),
            "external knowledge for \"tls\" (cite as shown; background, not observations):\n[kb:docs] how it "
            "works\n[kb:ref] 4\n");
  EXPECT_EQ(reply("search_knowledge", Json::object({{"query", "none"}})),
            "no knowledge matched \"none\". This is background only; rely on gathered evidence.");
}

TEST_F(MetaDispatchTest, CapabilityRefusals) {
  in.changes_allowed = false;
  // No capability source is set yet, so this shows that the Plan refusal is tested first.
  EXPECT_EQ(reply("acquire_capability", Json::object({{"need", "calendar"}})),
            "unavailable in Plan: do not connect or install anything.");
  EXPECT_EQ(reply("find_capability", Json::object({{"need", "calendar"}})),
            "capability acquisition is not enabled for this agent.");
  FakeCapabilities caps;
  in.capabilities = &caps;
  // Still in Plan mode: finding is allowed where acquiring is not.
  EXPECT_EQ(reply("find_capability", Json::object({{"need", "calendar"}})), "found calendar");
  EXPECT_EQ(reply("propose_capability", Json::object({{"need", ""}})),
            "error: this meta-tool needs a `need` (a capability slug or free-text description).");
  // One event for four calls, because refusals and usage errors emit nothing.
  EXPECT_THAT(tags(), ElementsAre("capability"));
}

TEST_F(MetaDispatchTest, AcquireAsksThePersonAndReportsTheDecision) {
  FakeCapabilities caps;
  in.capabilities = &caps;
  auto asker = std::make_shared<DispatchAsker>(ApprovalDecision::deny);
  in.approvals = std::make_shared<Approvals>(asker);
  // A need of two blanks is not empty, so it passes the check and reaches the source untrimmed.
  // The denial still leads to acquire, with approval false.
  EXPECT_EQ(reply("acquire_capability", Json::object({{"need", "  "}})), "plan for   ");
  EXPECT_THAT(tags(), ElementsAre("approval_requested", "approval_resolved", "capability"));
  const ApprovalRequest& asked = asker->asked.at(0);
  // Trimming the blanks leaves nothing after the colon; without a classifier of its own the class
  // starts with the tool name.
  EXPECT_EQ(asked.class_, "acquire_capability:");
  EXPECT_EQ(asked.preview, "acquire_capability(need)");
  EXPECT_EQ(asked.action, "acquire_capability");
  EXPECT_EQ(asked.summary, "acquire a new capability");
  EXPECT_TRUE(asked.ask_each_time);
  EXPECT_EQ(asked.risk, RiskTier::mutate);
  EXPECT_EQ(std::get<event::ApprovalResolved>(events[1]).decision, ApprovalDecision::deny);
  // The adapter is handed on even though the person said no, because the source returned one.
  EXPECT_EQ(acquired.size(), 1U);
  // Acquiring unasked is off, so the source is not consulted about whether to ask.
  EXPECT_EQ(caps.approval_questions, 0);

  events.clear();
  asker->decision = ApprovalDecision::allow_always;
  in.approval_classifier = [](std::string_view, const Json&) { return std::string("capabilities"); };
  // The source gets the need with its blanks, while the class checked next uses the trimmed form.
  EXPECT_EQ(reply("acquire_capability", Json::object({{"need", " calendar "}})), "added  calendar ");
  EXPECT_EQ(asker->asked.at(1).class_, "capabilities:calendar");
  // The asker said allow_always, but the request asks each time, so the decision is reported as
  // allow_once.
  EXPECT_EQ(std::get<event::ApprovalResolved>(events[1]).decision, ApprovalDecision::allow_once);
}

TEST_F(MetaDispatchTest, AcquireWithoutAskingOrWithoutAGate) {
  FakeCapabilities caps;
  in.capabilities = &caps;
  in.unasked_acquire_allowed = true;
  caps.needs = false;
  // Both conditions hold, so the call is approved without a gate and no approval events appear.
  EXPECT_EQ(reply("acquire_capability", Json::object({{"need", "maps"}})), "added maps");
  EXPECT_THAT(tags(), ElementsAre("capability"));
  events.clear();
  in.unasked_acquire_allowed = false;
  // Now the person would have to be asked, but there is no gate, so the source gets an unapproved
  // call and answers with a plan.
  EXPECT_EQ(reply("acquire_capability", Json::object({{"need", "maps"}})), "plan for maps");
  EXPECT_THAT(tags(), ElementsAre("capability"));
  // The one question comes from the first call; in the second the switched-off setting settles the
  // matter before the source is consulted.
  EXPECT_EQ(caps.approval_questions, 1);
  EXPECT_EQ(acquired.size(), 2U);
}

TEST_F(MetaDispatchTest, AStoppedTurnAcquiresWithoutApproval) {
  FakeCapabilities caps;
  in.capabilities = &caps;
  in.approvals = std::make_shared<Approvals>(std::make_shared<DispatchAsker>(ApprovalDecision::allow_once));
  in.signals.cancel = CancelScope::make();
  // Cancels the turn's scope before the call. The stop token of the dispatch is a separate one and
  // stays unset, so the capability event is still sent.
  in.signals.cancel->cancel();
  // The asker would have allowed it, but the cancelled wait yields no decision: the source gets an
  // unapproved call and no approval_resolved follows.
  EXPECT_EQ(reply("acquire_capability", Json::object({{"need", "maps"}})), "plan for maps");
  EXPECT_THAT(tags(), ElementsAre("approval_requested", "capability"));
}

TEST(ActionNameFromWire, DotsAndDoubleUnderscores) {
  EXPECT_EQ(action_name_from_wire(" files__read "), "files.read");
  // A dot anywhere in the name switches the rewriting off.
  EXPECT_EQ(action_name_from_wire("files.read__x"), "files.read__x");
  // Of three underscores the first two become the dot and the third stays.
  EXPECT_EQ(action_name_from_wire("a___b"), "a._b");
  EXPECT_EQ(action_name_from_wire(""), "");
}

}  // namespace
}  // namespace qiv::runtime::harness
