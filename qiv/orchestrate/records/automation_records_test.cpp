/*
 * Pins how the automation records read, write, hash and check. Table tests feed JSON text through
 * the reader and compare either the compact text written back or the exact refusal message,
 * because digests hash that text. Store tests write records into a temporary store and then look
 * at or change the rows through the sqlite3 program, so what is on disk is tested apart from the
 * code that wrote it. Digest tests put the hashed text together by hand. The draft check tests
 * start from a draft that passes and edit it until one rule refuses it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/activation.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/draft_check.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/stored_runs.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/txn_ops.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::parse_and_read;
using testing::parse_and_read_error;
using testing::b3sum_of;

// Reads the text as a T and writes it back compactly, so one comparison covers what the reader
// accepts and what the writer normalises: key order, defaults filled in, ignored keys dropped.
template <typename T>
std::string round_trip(std::string_view text) {
  return rec::write_text(parse_and_read<T>(text));
}

// ---- Pinned bytes and reading rules of each form ----

TEST(AutomationForms, PinnedBytesRoundTrip) {
  // A plain function pointer lets rows of different record types share one table: each row picks
  // its type through the instance of round_trip it names. The Layout row uses a lambda without
  // captures, which converts to the same pointer type; it dereferences the result of
  // try_write_text, as Layout is declared with the CAN_FAIL macro.
  struct Case {
    std::string text;
    // Exact bytes, not a parsed value, so that key order, written nulls and the form of numbers
    // are all part of the test. A change here changes the digests taken over such text.
    std::string written;
    std::string (*trip)(std::string_view);
  };
  // Keys come out in declared order whatever order they came in, and an array is read by position
  // with the tag first. Absent defaulted fields are written out: an approval with only a title
  // gains "inputs":[], and both {} and [] give an Authority its full defaults. Unknown keys vanish
  // where the form ignores them, like "zoom" in a Layout. Map keys are sorted, so position a
  // precedes b, and a whole number read into a double is written as 0.0. The value
  // 18446744073709551615 is the largest u64 and must survive exactly.
  const std::vector<Case> cases = {
      {R"({"kind":"input","name":"topic","port":"text"})", R"({"kind":"input","name":"topic","port":"text"})",
       &round_trip<Binding>},
      {R"({"port":"files","step":"draft","kind":"step"})", R"({"kind":"step","step":"draft","port":"files"})",
       &round_trip<Binding>},
      {R"(["input","topic","text"])", R"({"kind":"input","name":"topic","port":"text"})", &round_trip<Binding>},
      {R"({"kind":"free"})", R"({"kind":"free"})", &round_trip<Bound>},
      {R"({"kind":"free","note":1})", R"({"kind":"free"})", &round_trip<Bound>},
      {R"(["free"])", R"({"kind":"free"})", &round_trip<Bound>},
      {R"({"kind":"literal","value":null})", R"({"kind":"literal","value":null})", &round_trip<Bound>},
      {R"({"kind":"workspace_path","prefix":""})", R"({"kind":"workspace_path","prefix":""})", &round_trip<Bound>},
      {R"({"kind":"files","ids":[]})", R"({"kind":"files","ids":[]})", &round_trip<InputValue>},
      {R"({"kind":"manual","request":"r-7"})", R"({"kind":"manual","request":"r-7"})", &round_trip<RunOrigin>},
      {R"({"slot_ms":5,"schedule":"s1","kind":"schedule"})", R"({"kind":"schedule","schedule":"s1","slot_ms":5})",
       &round_trip<RunOrigin>},
      {R"({"kind":"schedule","schedule":"s1","slot_ms":18446744073709551615})",
       R"({"kind":"schedule","schedule":"s1","slot_ms":18446744073709551615})", &round_trip<RunOrigin>},
      {R"({"kind":"approval","title":"Review"})", R"({"kind":"approval","title":"Review","inputs":[]})",
       &round_trip<StepAction>},
      {R"(["approval","Review"])", R"({"kind":"approval","title":"Review","inputs":[]})", &round_trip<StepAction>},
      {R"({"inputs":[],"kind":"result"})", R"({"kind":"result","inputs":[]})", &round_trip<StepAction>},
      {R"({"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"review"})",
       R"({"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"review","inputs":[]})",
       &round_trip<StepAction>},
      {R"({"kind":"manual","when":{}})", R"({"kind":"manual"})", &round_trip<Trigger>},
      {R"({"kind":"webhook","note":1})", R"({"kind":"webhook"})", &round_trip<Trigger>},
      {R"({"kind":"schedule","when":{}})", R"({"kind":"schedule","when":{}})", &round_trip<Trigger>},
      {R"({})", R"({"actions":[],"max_calls":256,"max_mutations":32})", &round_trip<Authority>},
      {R"([])", R"({"actions":[],"max_calls":256,"max_mutations":32})", &round_trip<Authority>},
      {R"({"count":0,"window_ms":0})", R"({"count":0,"window_ms":0})", &round_trip<Quota>},
      {R"({"name":"brief","port":"text"})", R"({"name":"brief","port":"text","required":false})", &round_trip<Input>},
      {R"({"version":2,"positions":{"b":{"x":1,"y":2.5},"a":{"x":0,"y":0}},"zoom":3})",
       R"({"version":2,"positions":{"a":{"x":0.0,"y":0.0},"b":{"x":1.0,"y":2.5}}})",
       [](std::string_view t) { return *rec::try_write_text(parse_and_read<Layout>(t)); }},
      {R"({"id":"a1","project":"p","revision":18446744073709551615,"enabled":false,"created_ms":0,"updated_ms":1,"name":"x"})",
       R"({"id":"a1","project":"p","revision":18446744073709551615,"enabled":false,"active_revision":null,"schedule":null,"webhook":null,"activation":null,"created_ms":0,"updated_ms":1})",
       &round_trip<Definition>},
      {R"({"automation":"a1","expected":3,"request":"r","inputs":{"b":{"kind":"text","value":"x"},"a":{"kind":"files","ids":["f"]}}})",
       R"({"previous":null,"automation":"a1","expected":3,"request":"r","inputs":{"a":{"kind":"files","ids":["f"]},"b":{"kind":"text","value":"x"}}})",
       &round_trip<ManualStart>},
      {R"(["q","t","d","v1:x",null])",
       R"({"id":"q","title":"t","detail":"d","digest":"v1:x","decision":null,"action":null,"files":[]})",
       &round_trip<RunQuestion>},
      {R"({"token":"t","pid":4294967295,"pid_start":0})", R"({"token":"t","pid":4294967295,"pid_start":0})",
       &round_trip<RunOwner>},
      {R"({"id":"s","scope":"p","conversation":"c","phase":"running","output":null})",
       R"({"id":"s","scope":"p","conversation":"c","phase":"running","receipt":null,"output":null,"question":null,"error":null})",
       &round_trip<StepExecution>},
      {R"({"id":"wh-1","project":"p","automation":"a","account":"wh-1","draft":{"id":"hc-1","url":"u","max_per_hour":60,"availability":"pending"},"enabled":false,"created_ms":1,"updated_ms":2})",
       R"({"id":"wh-1","project":"p","automation":"a","account":"wh-1","draft":{"id":"hc-1","url":"u","max_per_hour":60,"availability":"pending","verified_ms":null},"active":null,"active_since_ms":0,"enabled":false,"created_ms":1,"updated_ms":2})",
       &round_trip<WebhookEndpoint>},
      {R"(["e","c","a","u",0])", R"({"endpoint":"e","connection":"c","account":"a","url":"u","max_per_hour":0})",
       &round_trip<WebhookSnapshot>},
  };
  // All rows share this one assertion, so the input text is printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(c.trip(c.text), c.written) << c.text;
}

TEST(AutomationForms, RefusalsNameTheirFault) {
  struct Case {
    std::string text;
    // The whole message is pinned, including the order in which the expected names are listed.
    std::string error;
    std::string (*read)(std::string_view);
  };
  // Null is not the same as absent: a defaulted list may be left out but not be null. Names are
  // case-sensitive, so "Enabled" leaves `enabled` missing in a Definition, which ignores the
  // unknown key. In array form the tag is not counted, so ["step","draft"] has length 1. A
  // RunQuestion needs five array elements, the fifth possibly null, before its defaults take over;
  // four are refused. Integers are strict: 5.0 is no u64, and 4294967296 is one above the largest
  // u32.
  const std::vector<Case> cases = {
      {R"({"kind":"input","name":"topic"})", "missing field `port`", &parse_and_read_error<Binding>},
      {R"({"kind":"input","name":"topic","port":"Text"})", "unknown variant `Text`, expected `text` or `files`",
       &parse_and_read_error<Binding>},
      {R"({"kind":"input","name":"topic","port":"text","note":1})",
       "unknown field `note`, expected `name` or `port`", &parse_and_read_error<Binding>},
      {R"({"kind":"literal","text":null})", "invalid type: null, expected a string", &parse_and_read_error<Binding>},
      {R"(["step","draft"])", "invalid length 1, expected struct variant Binding::Step with 2 elements",
       &parse_and_read_error<Binding>},
      {R"({"kind":"literal"})", "missing field `value`", &parse_and_read_error<Bound>},
      {R"(["free",1])", "invalid length 1, expected 0 elements in sequence", &parse_and_read_error<Bound>},
      {R"({"kind":"workspace_path"})", "missing field `prefix`", &parse_and_read_error<Bound>},
      {R"({"kind":"files","ids":null})", "invalid type: null, expected a sequence", &parse_and_read_error<InputValue>},
      {R"({"kind":"files","ids":["a",1]})", "invalid type: integer `1`, expected a string",
       &parse_and_read_error<InputValue>},
      {R"({"kind":"pending"})", "unknown variant `pending`, expected `text` or `files`",
       &parse_and_read_error<InputValue>},
      {R"({"request":"r-7"})", "missing field `kind`", &parse_and_read_error<RunOrigin>},
      {R"({"kind":"Manual","request":"r-7"})",
       "unknown variant `Manual`, expected one of `manual`, `schedule`, `schedule_manual`, `webhook`",
       &parse_and_read_error<RunOrigin>},
      {R"({"kind":"manual","request":"r-7","note":1})", "unknown field `note`, expected `request`",
       &parse_and_read_error<RunOrigin>},
      {R"({"kind":"schedule","schedule":"s","slot_ms":-1})",
       "invalid value: integer `-1`, expected u64", &parse_and_read_error<RunOrigin>},
      {R"({"kind":"schedule","schedule":"s","slot_ms":5.0})",
       "invalid type: floating point `5.0`, expected u64", &parse_and_read_error<RunOrigin>},
      {R"({"kind":"webhook","endpoint":"e","source":"webhook","event":"v","account":null})",
       "invalid type: null, expected a string", &parse_and_read_error<RunOrigin>},
      {R"({"kind":"result"})", "missing field `inputs`", &parse_and_read_error<StepAction>},
      {R"({"kind":"approval","title":"Review","note":"x"})", "unknown field `note`, expected `title` or `inputs`",
       &parse_and_read_error<StepAction>},
      {R"({"kind":"agent","prompt":"review"})", "missing field `target`", &parse_and_read_error<StepAction>},
      {R"(["result"])", "invalid length 0, expected struct variant StepAction::Result with 1 element",
       &parse_and_read_error<StepAction>},
      {R"(["result",[],1])", "invalid length 2, expected 1 element in sequence", &parse_and_read_error<StepAction>},
      {R"([])", "missing field `kind`", &parse_and_read_error<StepAction>},
      {R"("approval")", "invalid type: string \"approval\", expected internally tagged enum StepAction",
       &parse_and_read_error<StepAction>},
      {R"({"kind":"schedule"})", "missing field `when`", &parse_and_read_error<Trigger>},
      {R"({"kind":"schedule","when":null})", "invalid type: null, expected struct When",
       &parse_and_read_error<Trigger>},
      {R"({"kind":"schedule","when":{},"note":1})", "unknown field `note`, expected `when`",
       &parse_and_read_error<Trigger>},
      {R"({"kind":"cron"})", "unknown variant `cron`, expected one of `manual`, `schedule`, `webhook`",
       &parse_and_read_error<Trigger>},
      {R"({"count":1,"window_ms":2,"x":0})", "unknown field `x`, expected `count` or `window_ms`",
       &parse_and_read_error<Quota>},
      {R"({"count":4294967296,"window_ms":1})", "invalid value: integer `4294967296`, expected u32",
       &parse_and_read_error<Quota>},
      {R"({"count":1})", "missing field `window_ms`", &parse_and_read_error<Quota>},
      {R"({"name":"a","port":"text","x":1})", "unknown field `x`, expected one of `name`, `port`, `required`",
       &parse_and_read_error<Input>},
      {R"({"name":"a","port":"file"})", "unknown variant `file`, expected `text` or `files`",
       &parse_and_read_error<Input>},
      {R"({"actions":[],"max_calls":1,"max_mutations":1,"x":1})",
       "unknown field `x`, expected one of `actions`, `max_calls`, `max_mutations`", &parse_and_read_error<Authority>},
      {R"({"id":"a1","project":"p","revision":1,"enabled":null,"created_ms":0,"updated_ms":0})",
       "invalid type: null, expected a boolean", &parse_and_read_error<Definition>},
      {R"({"id":"a1","project":"p","revision":1,"Enabled":true,"created_ms":0,"updated_ms":0})",
       "missing field `enabled`", &parse_and_read_error<Definition>},
      {R"({"automation":"a1","expected":1.5,"request":"r","inputs":{}})",
       "invalid type: floating point `1.5`, expected u64", &parse_and_read_error<ManualStart>},
      {R"({"automation":"a1","expected":1,"request":"r"})", "missing field `inputs`",
       &parse_and_read_error<ManualStart>},
      {R"({"id":"q","title":"t","detail":"d","digest":"x","files":null})", "invalid type: null, expected a sequence",
       &parse_and_read_error<RunQuestion>},
      {R"(["q","t","d","x"])", "invalid length 4, expected struct RunQuestion with 7 elements",
       &parse_and_read_error<RunQuestion>},
      {R"(["t",1])", "invalid length 2, expected struct RunOwner with 3 elements", &parse_and_read_error<RunOwner>},
      {R"({"token":"t","pid":4294967296})", "invalid value: integer `4294967296`, expected u32",
       &parse_and_read_error<RunOwner>},
      {R"({"automation":"a","number":"1","digest":"d","draft":{},"created_ms":0})",
       "invalid type: string \"1\", expected u64", &parse_and_read_error<Revision>},
      {R"(["e","c","a","u"])", "invalid length 4, expected struct WebhookSnapshot with 5 elements",
       &parse_and_read_error<WebhookSnapshot>},
      {R"(["e","c","a","u","5"])", "invalid type: string \"5\", expected u32", &parse_and_read_error<WebhookSnapshot>},
      {R"({"model":1,"agent":null})", "invalid type: integer `1`, expected a string",
       &parse_and_read_error<FrozenSelection>},
  };
  // Every row must fail to read; a text that was accepted would not give the expected message.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// An enum reads from its bare name or from an object whose single key is the name and whose value
// is null. It is written back as the bare name in both cases, so the object form does not survive
// a round trip.
TEST(AutomationForms, PhasesReadByNameOnly) {
  EXPECT_EQ(round_trip<RunPhase>(R"("interrupted")"), R"("interrupted")");
  // The word just accepted as a RunPhase is refused here, since StepPhase has no such name. The
  // message lists all six names in the order they are declared.
  EXPECT_EQ(parse_and_read_error<StepPhase>(R"("interrupted")"),
            "unknown variant `interrupted`, expected one of `pending`, `running`, `waiting_approval`, `completed`, "
            "`failed`, `cancelled`");
  EXPECT_EQ(round_trip<StepPhase>(R"({"completed":null})"), R"("completed")");
  EXPECT_EQ(round_trip<ActivationPhase>(R"({"active":null})"), R"("active")");
  // The object form needs exactly one key with a null value, so a value of 1, no key and two keys
  // are each refused. "(read)" is what the helper answers when the text was accepted; the wording
  // of the refusal is left open here.
  for (const auto* bad : {R"({"active":1})", R"({})", R"({"active":null,"revoked":null})", R"("Running")",
                          R"(" running")", "1"})
    EXPECT_NE(parse_and_read_error<ActivationPhase>(bad), "(read)") << bad;
  // Numbers are not taken as positions in the enum; otherwise 1 would read as running.
  EXPECT_NE(parse_and_read_error<RunPhase>("1"), "(read)");
  // Live: the three phases before a run finishes; "interrupted" is finished
  // too, though recovery may take it over again.
  const struct {
    RunPhase phase;
    bool live;
  } groups[] = {{RunPhase::pending, true},    {RunPhase::running, true}, {RunPhase::waiting_approval, true},
                {RunPhase::completed, false}, {RunPhase::failed, false}, {RunPhase::cancelled, false},
                {RunPhase::interrupted, false}};
  // For six of the seven phases, live is the opposite of run_phase_is_terminal. The exception is
  // interrupted, which is neither live nor terminal, so code must not derive one answer by
  // negating the other.
  for (const auto& g : groups) EXPECT_EQ(run_phase_live(g.phase), g.live) << rec::write_text(g.phase);
}

TEST(AutomationForms, FrozenSelectionAgentIsOptional) {
  // A step whose target is General freezes a model and no agent.
  EXPECT_EQ(round_trip<FrozenSelection>(R"({"model":"m"})"), R"({"model":"m","agent":null})");
  // Only the first 33 characters are compared, up to the comma after the agent's name. The agent's
  // further fields are written too, but their defaults are not pinned by this test.
  EXPECT_EQ(round_trip<FrozenSelection>(R"({"model":"m","agent":{"name":"a"}})").substr(0, 33),
            R"({"model":"m","agent":{"name":"a",)");
  // The agent may be null or left out; the model may not be left out.
  EXPECT_EQ(parse_and_read_error<FrozenSelection>(R"({"agent":null})"), "missing field `model`");
}

// ---- A whole run through a real store ----

Draft sample_draft() {
  // Step s2 binds to s1, the step directly before it, as the draft check demands of step bindings.
  // Later tests lean on details of this text: one replaces the name "Weekly" in the stored row,
  // others use the ids s1 and s2. The first step leaves out its inputs, which read as an empty
  // list.
  return parse_and_read<Draft>(R"({"name":"Weekly","trigger":{"kind":"manual"},"steps":[
      {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general","model":null},"prompt":"write"}},
      {"id":"s2","name":"Check","action":{"kind":"approval","title":"Review","inputs":[{"kind":"step","step":"s1","port":"text"}]}}]})");
}

// Builds a run under way, with its first step running. The activation, questions, error and owner
// are left unset on purpose, so that the stored form shows how unset parts are written.
Run sample_run() {
  Run run;
  run.id = "r1";
  run.project = "p-1";
  run.automation = "a1";
  run.revision.automation = "a1";
  run.revision.number = 1;
  run.revision.draft = sample_draft();
  // Taken after the draft is in place, because the digest covers the revision's content; any later
  // change to the draft would leave it stale.
  run.revision.digest = revision_content_digest(run.revision);
  run.selections["s1"] = FrozenSelection{"mock:m", std::nullopt};
  // Inserted with zeta first, so that the stored order Alpha, zeta can come only from sorting and
  // not from the order of insertion.
  AgentSpec zeta, alpha;
  zeta.name = "zeta";
  alpha.name = "Alpha";
  run.agents["zeta"] = zeta;
  run.agents["Alpha"] = alpha;
  run.descriptors["files.write"] = runtime::ActionDescriptor::make("files.write", "Write", RiskTier::mutate);
  run.origin = ManualOrigin{"r-7"};
  run.inputs["topic"] = TextInput{"x"};
  run.input_digest = "v1:i";
  run.phase = RunPhase::running;
  run.work = "w1";
  run.conversation = "c1";
  // Only s1 has an execution although the draft has two steps. It carries a conversation of its
  // own, c2, apart from the run's c1.
  StepExecution step;
  step.id = "s1";
  step.scope = "p-1";
  step.conversation = "c2";
  step.phase = StepPhase::running;
  run.steps.push_back(step);
  // An output with empty text and no files is still present, which is different from having none.
  // The round trip has to keep that difference.
  run.output = Output{"", {}};
  run.created_ms = 1;
  run.updated_ms = 2;
  return run;
}

// Gives each test a fresh store in its own temporary directory. Tests write with put, read inside
// in_txn, and use sqlite to see or alter a row without going through the store's own code.
class StoredAutomation : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use store_ without
  // checking it. The assertion must also come before the dereference, which needs an opened store.
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }
  template <typename F>
  auto in_txn(F&& body) {
    using R = std::invoke_result_t<F, store::StoreTxn&>;
    // The scope p-1 is the project that the sample run and the webhook endpoint carry. The lambda
    // states R as its return type so that whatever body returns is passed on with exactly that
    // type.
    return store::store_guarded_txn(*store_, "p-1", [&](store::StoreTxn& tx) -> R { return body(tx); });
  }
  // Stores a value under any id, without comparing it with the id inside the value. Tests use that
  // to plant records under an id they do not claim. Being an upsert, a second call with the same
  // id replaces the first record.
  std::expected<void, OrchError> put(std::string_view kind, std::string_view id, const Json& value) {
    return in_txn([&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
      // The store's error is turned into an OrchError, so that the lambda has the one error type
      // its result declares.
      if (auto r = store::store_tx_record_upsert(tx, kind, id, value); !r)
        return std::unexpected(orch_store_error(std::move(r).error()));
      return {};
    });
  }
  // Runs the sqlite3 program on the database file while the store is still open, so the tests need
  // that program at this path. The exit code is checked with EXPECT because an ASSERT can only be
  // used in a function returning void.
  std::string sqlite(const std::string& sql) {
    const auto r = qiv::testing::run_program("/usr/bin/sqlite3", {(tmp_ / "store" / "meta.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // Declared before store_ and so destroyed after it: members go in reverse order, and the fixture
  // lets go of its store before the directory object ends.
  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(StoredAutomation, RunRoundTripsWithAllKeysAndSortedMaps) {
  const orchestrate::Run run = sample_run();
  ASSERT_TRUE(put(kRunKind, run.id, rec::write_value(run)));
  // The kind is written out instead of taken from kRunKind. If the constant changed, this query
  // would find no row, and the change to stored data would show up as a failure.
  const auto stored = sqlite("SELECT json FROM records WHERE kind='automation_run' AND id='r1';");
  const auto value = json(stored);
  // The keys are compared as an ordered list, so a field that was moved, added or left out when
  // unset fails the test.
  EXPECT_EQ(testing::keys_of(value),
            (std::vector<std::string>{"id", "project", "automation", "revision", "activation", "selections", "agents",
                                      "descriptors", "origin", "inputs", "input_digest", "phase", "work",
                                      "conversation", "steps", "questions", "output", "error", "cancel_requested",
                                      "created_ms", "updated_ms", "owner"}));
  EXPECT_EQ(testing::keys_of(value["agents"]), (std::vector<std::string>{"Alpha", "zeta"}));
  EXPECT_TRUE(value["activation"].is_null() && value["error"].is_null() && value["owner"].is_null());
  // A map that was never filled is written as an empty object, while the unset single values above
  // are written as null.
  EXPECT_EQ(print_json(value["questions"]), "{}");

  // The lookup has two layers: it can fail, or it can succeed and hold no record. Both are tested
  // before the double dereference that reaches the stored value.
  auto read = in_txn([&](store::StoreTxn& tx) -> std::expected<orchestrate::Run, OrchError> {
    auto got = store::store_tx_record_get_scoped(tx, kRunKind, "r1");
    if (!got || !*got) return std::unexpected(orch_refusal("missing"));
    auto r = rec::read<orchestrate::Run>(**got);
    if (!r) return std::unexpected(orch_json_error(r.error().message));
    return std::move(*r);
  });
  ASSERT_TRUE(read) << read.error().message;
  // Compares the whole record, so a field that is written but not read back is caught even where
  // no line above names it.
  EXPECT_TRUE(rec::equal(*read, run));

  // A run stored without `questions` reads with none; null is refused.
  Json without = rec::write_value(run);
  without.erase("questions");
  EXPECT_TRUE(rec::read<orchestrate::Run>(without)->questions.empty());
  without["questions"] = nullptr;
  EXPECT_EQ(testing::read_error<orchestrate::Run>(without), "invalid type: null, expected a map");
}

// A revision must prove two things when it is loaded: that its content still hashes to the digest
// it carries, and that it is the revision asked for. The steps below try a good record, a missing
// one, one whose content was altered, and one that is sound but sits under the wrong id.
TEST_F(StoredAutomation, RevisionCheckProvesIdentity) {
  Revision revision;
  revision.automation = "a1";
  revision.number = 3;
  revision.draft = sample_draft();
  revision.digest = revision_content_digest(revision);
  // The id joins the automation and the number with a slash, so revision 3 of a1 is looked up as
  // a1/3.
  ASSERT_TRUE(put(kRevisionKind, "a1/3", rec::write_value(revision)));

  const auto check = [&](std::string_view automation, std::uint64_t number) {
    return in_txn([&](store::StoreTxn& tx) { return automation_revision_check(tx, automation, number); });
  };
  const auto found = check("a1", 3);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->digest, revision.digest);
  // Number 4 was never stored. Absence has its own message, distinct from the mismatch reported
  // below for a record that is found but does not fit.
  EXPECT_EQ(check("a1", 4).error().message, "the automation revision is unavailable");

  // A byte of the stored draft changed in place, the digest left as it was.
  sqlite("UPDATE records SET json=replace(json,'\"Weekly\"','\"weekly\"') WHERE id='a1/3';");
  // The row is still valid JSON and still a readable draft; only the hash over its content gives
  // the change away.
  EXPECT_EQ(check("a1", 3).error().message, "the automation revision does not match its identity");

  // This record agrees with its own digest, which is computed anew after the number is set. It
  // replaces the altered row under a1/3, so what is wrong now is that it says 4 where 3 was asked
  // for.
  Revision four = revision;
  four.number = 4;
  four.digest = revision_content_digest(four);
  ASSERT_TRUE(put(kRevisionKind, "a1/3", rec::write_value(four)));
  EXPECT_EQ(check("a1", 3).error().message, "the automation revision does not match its identity");
}

// The endpoint's own id has to equal the id it was looked up by. The same value is stored twice,
// under wh-1 and wh-2, and only the first lookup may succeed.
TEST_F(StoredAutomation, WebhookEndpointLoadAnswersOnlyForItsOwnId) {
  WebhookEndpoint endpoint;
  endpoint.id = "wh-1";
  endpoint.project = "p-1";
  ASSERT_TRUE(put(kWebhookKind, "wh-1", rec::write_value(endpoint)));
  ASSERT_TRUE(put(kWebhookKind, "wh-2", rec::write_value(endpoint)));  // stored under another id
  // load treats a missing record and one with a foreign id alike, with the same message, so a
  // caller cannot tell the two apart.
  const auto load = [&](std::string_view id) {
    return in_txn([&](store::StoreTxn& tx) { return webhook_endpoint_load(tx, id); });
  };
  EXPECT_TRUE(load("wh-1"));
  EXPECT_EQ(load("wh-2").error().message, "the webhook is unavailable");
  EXPECT_EQ(load("wh-3").error().message, "the webhook is unavailable");
  // find answers the same two cases with an empty value inside a successful result, which leaves
  // an error to mean that the lookup itself failed.
  const auto find = [&](std::string_view id) {
    return in_txn([&](store::StoreTxn& tx) { return webhook_endpoint_find(tx, id); });
  };
  EXPECT_EQ(find("wh-1").value()->id, "wh-1");
  EXPECT_FALSE(find("wh-2").value()) << "stored under another id";
  EXPECT_FALSE(find("wh-3").value());
}

// ---- Digests and ids against b3sum ----

TEST(AutomationDigests, EqualB3sumOverTheCompactText) {
  // The expected hash is taken with b3sum_of over the written text, so this pins both the hash and
  // the bytes it covers, along with the version prefix in front.
  const Draft draft = sample_draft();
  const auto draft_text = rec::write_text(draft);
  EXPECT_EQ(draft_digest(draft), "v1:" + b3sum_of(draft_text));

  // With legacy policies the hash covers a two-element array of the draft and the policies, and
  // the prefix becomes v2. Without them the result must be the plain draft digest with its v1
  // prefix, so both kinds can be told apart by their start.
  LegacyPolicies legacy;
  legacy.schedule = "s1";
  const auto v2 = revision_content_digest(draft, legacy);
  EXPECT_EQ(v2, "v2:" + b3sum_of("[" + draft_text + "," + rec::write_text(legacy) + "]"));
  EXPECT_EQ(revision_content_digest(draft, std::nullopt), draft_digest(draft));

  // The hashed array holds the revision digest, the selections, two maps that this activation
  // leaves empty, and the webhook snapshot. Empty parts keep their place as {}, so that leaving
  // one unset does not shift the others.
  Activation activation;
  activation.selections["s1"] = FrozenSelection{"m", std::nullopt};
  activation.webhook = WebhookSnapshot{"wh", "hc", "acct", "http://x/", 60};
  EXPECT_EQ(activation_grant_digest(activation, "v1:r"),
            "v2:" + b3sum_of(R"(["v1:r",{"s1":{"model":"m","agent":null}},{},{},)"
                             R"({"endpoint":"wh","connection":"hc","account":"acct","url":"http://x/","max_per_hour":60}])"));

  // The parts are hashed as a JSON array, which keeps their borders: "p" and "a" cannot give the
  // same text as a single "pa". The endpoint id depends on project and automation alone and so
  // stays the same on each call.
  EXPECT_EQ(webhook_endpoint_id("p", "a"), "wh-" + b3sum_of(R"(["p","a"])"));
  // The connection id takes in a third part, so one project and automation can have several
  // connections with different ids.
  EXPECT_EQ(webhook_connection_id("p", "a", "r"), "hc-" + b3sum_of(R"(["p","a","r"])"));
  EXPECT_EQ(webhook_setup_digest("a", 2, "u", 60), "v1:" + b3sum_of(R"(["a",2,"u",60])"));
  // The question's digest covers the revision digest, the step and the output being shown, so a
  // change to any of them gives another digest.
  EXPECT_EQ(run_question_digest("v1:r", "s2", Output{"t", {}}),
            "v1:" + b3sum_of(R"(["v1:r","s2",{"text":"t","files":[]}])"));

  // The function takes no input to compare against, so only the shape is tested: "aq-" and 32
  // lowercase hex digits, 3 + 32 = 35 characters. The last search starts at index 3 to pass over
  // the prefix.
  const auto id = new_run_question_id();
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 3), "aq-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
}

TEST(AutomationDigests, CheckedDraftsShareADigestWhateverTheOrder) {
  // Splices a list of allowed actions into an otherwise fixed draft, so that two drafts can differ
  // in nothing but the order inside that list.
  const auto with_actions = [](std::string_view actions) {
    return parse_and_read<Draft>(std::string(R"({"name":"n","trigger":{"kind":"manual"},"steps":[{"id":"s","name":"s",)"
                                             R"("action":{"kind":"result","inputs":[]}}],"authority":{"actions":)") +
                                 std::string(actions) + "}}");
  };
  // The inputs stand as y before x here and as x before y in b_sorted; the rest of the two texts
  // is the same.
  const auto b = R"({"action":"b","inputs":{"y":{"kind":"free"},"x":{"kind":"free"}},"per_run":1,"quota":{"count":1,"window_ms":1000}})";
  const auto a = R"({"action":"a","inputs":{},"per_run":1,"quota":{"count":1,"window_ms":1000}})";
  const auto b_sorted = R"({"action":"b","inputs":{"x":{"kind":"free"},"y":{"kind":"free"}},"per_run":1,"quota":{"count":1,"window_ms":1000}})";
  // draft_check takes the timing check as an argument. This one hands any timing back unchanged,
  // so it plays no part in the result.
  const auto no_check = [](const When& w) -> std::expected<When, std::string> { return w; };
  // Two kinds of order are evened out. The actions are a vector, given here as b before a, and
  // come out of draft_check with a first. The inputs of an action are a std::map, so y and x are
  // in order as soon as they are read. Without both, the same permissions could give two digests.
  const auto one = draft_check(with_actions(std::string("[") + b + "," + a + "]"), no_check);
  const auto two = draft_check(with_actions(std::string("[") + a + "," + b_sorted + "]"), no_check);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->authority.actions[0].action, "a");
  EXPECT_EQ(draft_digest(*one), draft_digest(*two));
}

// ---- Checks ----

TEST(AutomationChecks, OriginIdentity) {
  const std::string three_byte = "\xe2\x82\xac";  // U+20AC
  // Each copy is three bytes long, so 86 of them make 258 bytes but only 86 characters. Its
  // refusal below shows that the limit of 256 counts bytes.
  std::string eighty_six;
  for (int i = 0; i < 86; ++i) eighty_six += three_byte;
  struct Case {
    std::string request;
    bool ok;
  };
  // 256 bytes pass and 257 do not, and a trailing space counts: 256 letters and a space are
  // refused rather than trimmed to fit. Blank text is refused, and so are control characters,
  // including U+0085 in its two-byte form. The literal is split before "b" because a hex escape
  // would otherwise take that letter as one more digit.
  const std::vector<Case> cases = {
      {std::string(256, 'a'), true}, {"a b", true},          {std::string(257, 'a'), false},
      {std::string(256, 'a') + " ", false}, {eighty_six, false}, {"", false},
      {"   ", false},                 {"a\tb", false},       {"a\nb", false},
      {"a\xc2\x85" "b", false},
  };
  // Prints the length, as the texts themselves are long, blank or hold control characters.
  for (const auto& c : cases)
    EXPECT_EQ(run_origin_check_identity(ManualOrigin{c.request}).has_value(), c.ok) << c.request.size();
  // Slot 0 is a valid time and must not be mistaken for a missing one.
  EXPECT_TRUE(run_origin_check_identity(ScheduleOrigin{"s1", 0}));
  // One empty part out of four is enough to refuse the origin, even though the others are filled.
  EXPECT_EQ(run_origin_check_identity(WebhookOrigin{"e", "webhook", "", "v"}).error().message,
            "an execution needs a bounded trigger identity");
}

TEST(AutomationChecks, TriggersAdmitOrigins) {
  // run_now is a ScheduleManualOrigin, a type of its own and not a ManualOrigin, so the rule that
  // admits any manual start does not cover it.
  const RunOrigin manual = ManualOrigin{"r"}, schedule = ScheduleOrigin{"s", 1},
                  run_now = ScheduleManualOrigin{"s", "r"}, webhook = WebhookOrigin{"e", "webhook", "a", "v"};
  // The triggers can stay empty inside, since trigger_admits looks only at which alternative is
  // held and not at the timing.
  const Trigger by_hand = ManualTrigger{}, timed = ScheduleTrigger{}, hooked = WebhookTrigger{};
  EXPECT_TRUE(trigger_admits(by_hand, manual) && trigger_admits(timed, manual) && trigger_admits(hooked, manual));
  EXPECT_TRUE(trigger_admits(timed, schedule) && trigger_admits(timed, run_now));
  // A single wrong admission makes the whole expression true and fails the test. The last term
  // shows that a run started by hand from a schedule needs a schedule trigger.
  EXPECT_FALSE(trigger_admits(timed, webhook) || trigger_admits(by_hand, schedule) || trigger_admits(hooked, run_now));
  EXPECT_TRUE(trigger_admits(hooked, webhook));
}

TEST(AutomationChecks, LayoutStaysOnTheCanvasAndNamesSteps) {
  // Grown from two steps to nine, s1 to s9, so that a layout with nine positions names real steps
  // throughout and can be refused only for its count.
  Draft draft = sample_draft();
  for (int i = 3; i <= 9; ++i)
    draft.steps.push_back(Step{"s" + std::to_string(i), "n", ResultAction{}});
  // Places s1 to sn at the origin, then swaps s1 for `first` at (x, -x), which keeps the count at
  // n and tries both signs with one value. `first` must not be one of s2 to sn, or it would
  // overwrite that entry and leave n - 1 positions.
  const auto layout_of = [](int n, double x, std::string first = "s1") {
    Layout layout;
    for (int i = 1; i <= n; ++i) layout.positions["s" + std::to_string(i)] = Position{0, 0};
    layout.positions.erase("s1");
    layout.positions[first] = Position{x, -x};
    return layout;
  };
  // Both limits are inclusive: eight positions, and coordinates of exactly 100000 and -100000.
  EXPECT_TRUE(layout_check(layout_of(8, 100000), draft));
  EXPECT_TRUE(layout_check(Layout{}, draft));
  const std::string refusal = "canvas positions must name existing steps and stay within the canvas";
  EXPECT_EQ(layout_check(layout_of(9, 0), draft).error().message, refusal);
  // Half a unit past the edge, with a count and a step name that are fine, so the coordinate alone
  // is at fault.
  EXPECT_EQ(layout_check(layout_of(1, 100000.5), draft).error().message, refusal);
  EXPECT_EQ(layout_check(layout_of(1, 0, "nope"), draft).error().message, refusal);
  EXPECT_EQ(layout_check(layout_of(1, std::numeric_limits<double>::infinity()), draft).error().message, refusal);
}

TEST(AutomationChecks, QuotaWindowsAndOwners) {
  // The window holding time 2500 with a length of 1000 starts at 2000, so windows lie at whole
  // multiples of their length and do not slide with each call. A length of 0 has no start to give
  // and yields an error.
  const Quota second{1, 1000}, none{1, 0};
  EXPECT_EQ(*second.window_start(2500), 2000u);
  EXPECT_EQ(none.window_start(2500).error().message, "action limits must be explicit, positive and bounded");

  // This process with its own start identity drives the run; a reused id
  // with another start does not, and neither does an owner with no start.
  const auto start = current_process_start();
  // The start identity may be unavailable, and the lines below dereference it.
  ASSERT_TRUE(start);
  EXPECT_TRUE(run_owner_is_alive(RunOwner{"t", current_process_id(), start}));
  // The process id is right and the start is off by one, which must be enough to call the owner
  // dead.
  EXPECT_FALSE(run_owner_is_alive(RunOwner{"t", current_process_id(), *start + 1}));
  EXPECT_FALSE(run_owner_is_alive(RunOwner{"t", 1, *start + 12345}));
}

// The draft check: one row per message, each draft breaking only its rule.
TEST(AutomationChecks, DraftCheckMessages) {
  // Valid as it stands, with several values right at their limits, such as 1000 for per_run,
  // max_calls and max_mutations, so that adding one breaks them. The edits below reach into it by
  // index: the first step's bindings are an input at 0, an artifact at 1 and a literal at 2.
  // Reordering them would make rows break another rule than the one they expect.
  const auto base = R"({"name":"Weekly","trigger":{"kind":"manual"},
      "inputs":[{"name":"topic","port":"text"},{"name":"docs","port":"files"}],
      "steps":[{"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"agent","name":"writer"},"prompt":"go",
                  "inputs":[{"kind":"input","name":"topic","port":"text"},{"kind":"artifact","id":"art-1"},{"kind":"literal","text":""}]}},
               {"id":"s2","name":"Check","action":{"kind":"approval","title":"Review","inputs":[{"kind":"step","step":"s1","port":"files"}]}}],
      "authority":{"actions":[{"action":"files.write","inputs":{"path":{"kind":"workspace_path","prefix":"./docs/reports"},
                   "who":{"kind":"input","name":"docs"},"v":{"kind":"literal","value":1}},"per_run":1000,"quota":{"count":1,"window_ms":2592000000}}],
                   "max_calls":1000,"max_mutations":1000}})";
  const auto no_check = [](const When& w) -> std::expected<When, std::string> { return w; };
  // If the base itself were refused, the rows below could fail for a reason they do not mean to
  // test.
  ASSERT_TRUE(draft_check(parse_and_read<Draft>(base), no_check));

  using Edit = void (*)(Json&);
  // The edit works on JSON and not on a Draft, so each row changes just the keys it names before
  // the text is read.
  struct Case {
    Edit edit;
    std::string message;
  };
  // The counts add to what the base already has: 31 more inputs make 33 against a limit of 32, 30
  // more bindings make 33 against 32, and 128 more actions make 129 against 128. The added inputs
  // and actions also repeat a name, yet the count message is expected, so counts are tested before
  // uniqueness. Adding a single copy of the action, by contrast, brings out the message about
  // action limits.
  const std::vector<Case> cases = {
      {[](Json& d) { d["name"] = std::string(241, 'n'); }, "an automation needs a name of at most 240 bytes"},
      {[](Json& d) { d["name"] = "a\tb"; }, "an automation needs a name of at most 240 bytes"},
      // Zero steps win over a broken input: the count comes first.
      {[](Json& d) { d["steps"] = Json::array(); d["inputs"][0]["name"] = "due date"; },
       "an automation needs one to eight steps"},
      {[](Json& d) { d["trigger"] = json(R"({"kind":"schedule","when":{"at":"25:00"}})"); }, "bad time"},
      {[](Json& d) { for (int i = 0; i < 31; ++i) d["inputs"].push_back(json(R"({"name":"x","port":"text"})")); },
       "an automation supports at most 32 inputs"},
      {[](Json& d) { d["inputs"][1]["name"] = "topic"; }, "input names must be unique identifiers"},
      {[](Json& d) { d["inputs"][1]["name"] = std::string(65, 'x'); }, "input names must be unique identifiers"},
      {[](Json& d) { d["steps"][1]["id"] = "s1"; }, "step identifiers and names must be bounded and unique"},
      {[](Json& d) { d["steps"][0]["action"]["prompt"] = " "; },
       "an agent step needs an existing agent and a bounded prompt"},
      {[](Json& d) { d["steps"][1]["action"]["title"] = ""; }, "an approval needs a bounded title"},
      {[](Json& d) { d["steps"][0]["action"]["inputs"][2]["text"] = std::string(16001, 'x'); },
       "a literal input is too long"},
      {[](Json& d) { d["steps"][0]["action"]["inputs"][1]["id"] = " "; }, "an artifact reference is invalid"},
      {[](Json& d) { d["steps"][0]["action"]["inputs"][0]["port"] = "files"; },
       "an input binding must match a declared port"},
      {[](Json& d) { d["steps"][0]["action"]["inputs"][0] = json(R"({"kind":"step","step":"s0","port":"text"})"); },
       "a binding must name the immediately preceding step"},
      {[](Json& d) { for (int i = 0; i < 30; ++i) d["steps"][0]["action"]["inputs"].push_back(json(R"({"kind":"literal","text":""})")); },
       "a step supports at most 32 bindings"},
      {[](Json& d) { for (int i = 0; i < 128; ++i) d["authority"]["actions"].push_back(d["authority"]["actions"][0]); },
       "an automation supports at most 128 allowed actions"},
      {[](Json& d) { for (int i = 0; i < 62; ++i) d["authority"]["actions"][0]["inputs"]["f" + std::to_string(i)] = json(R"({"kind":"free"})"); },
       "an action has too many input bounds"},
      {[](Json& d) { d["authority"]["max_mutations"] = 1001; },
       "run limits must allow one to 1000 calls with no larger mutation limit"},
      {[](Json& d) { d["authority"]["max_calls"] = 0; d["authority"]["max_mutations"] = 0; },
       "run limits must allow one to 1000 calls with no larger mutation limit"},
      {[](Json& d) { d["authority"]["actions"][0]["quota"]["window_ms"] = 999; },
       "action limits must be explicit, positive and bounded"},
      {[](Json& d) { d["authority"]["actions"][0]["per_run"] = 1001; },
       "action limits must be explicit, positive and bounded"},
      {[](Json& d) { d["authority"]["actions"].push_back(d["authority"]["actions"][0]); },
       "action limits must be explicit, positive and bounded"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["v"]["value"] = std::string(16000, 'x'); },
       "an authority value is too long"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["who"]["name"] = "nope"; },
       "an authority binding names an unknown input"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["path"]["prefix"] = "docs/../x"; },
       "a path bound must stay within the workspace"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["path"]["prefix"] = "C:\\x"; },
       "a path bound must stay within the workspace"},
      {[](Json& d) { d["authority"]["actions"][0]["inputs"]["path"]["prefix"] = "\\x"; },
       "a path bound must stay within the workspace"},
      {[](Json& d) { d["steps"][0]["action"]["prompt"] = std::string(16000, 'p'); d["authority"]["actions"][0]["inputs"]["v"]["value"] = std::string(15990, 'x');
                     // Sixteen more literals make 19 bindings, still within the 32 allowed.
                     for (int i = 0; i < 16; ++i) d["steps"][0]["action"]["inputs"].push_back(json(R"({"kind":"literal","text":""})"));
                     d["steps"][0]["action"]["inputs"][2]["text"] = std::string(16000, 't');
                     // Fills index 3 to 17 with 15 x 15000 = 225000 bytes; the last binding stays
                     // empty. With 16000 in the prompt, 16000 in the literal at 2 and 15990 in the
                     // authority value, the texts alone come to 272990 bytes. That is over the
                     // total of 262144, while each text keeps to its own limit.
                     for (int i = 3; i < 18; ++i) d["steps"][0]["action"]["inputs"][i]["text"] = std::string(15000, 't'); },
       "the automation definition is too large"},
  };
  // Refuses one fixed time only. The schedule row expects the words "bad time" as they are, which
  // shows that draft_check passes the timing check's message on unchanged.
  const auto checker = [](const When& w) -> std::expected<When, std::string> {
    if (w.at && *w.at == "25:00") return std::unexpected(std::string("bad time"));
    return w;
  };
  for (const auto& c : cases) {
    // Parsed anew for each row, so that one edit does not carry over into the next.
    Json draft = json(base);
    c.edit(draft);
    // Reading has to succeed even for broken drafts: limits belong to draft_check, and a refusal
    // by the reader would test the wrong layer.
    const auto read = rec::read<Draft>(draft);
    ASSERT_TRUE(read) << read.error().message;
    const auto checked = draft_check(*read, checker);
    // Must stop the test here, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(checked) << c.message;
    EXPECT_EQ(checked.error().message, c.message);
  }
}

TEST(AutomationChecks, DraftSizeLimitIsInclusive) {
  Json draft = json(R"({"name":"n","trigger":{"kind":"manual"},"steps":[{"id":"s","name":"s","action":{"kind":"result","inputs":[]}}]})");
  // Measures the draft after a read and a write, not the JSON given, since defaults such as the
  // authority are added on writing and count towards the limit.
  const auto size_of = [](const Json& d) { return rec::write_text(*rec::read<Draft>(d)).size(); };
  // Seventeen literal bindings, the last one taking what is over 16 x 16000.
  const auto filler = [&](std::size_t n) {
    // Works on a copy, so the captured draft stays as it is for the next call.
    Json d = draft;
    auto& inputs = d["steps"][0]["action"]["inputs"];
    inputs = Json::array();
    // One literal may hold at most 16000 bytes, so the n letters are spread out: sixteen full ones
    // take 256000 and the seventeenth takes the rest. n must be at least 256000, since the
    // subtraction is unsigned and would wrap around below that.
    for (int i = 0; i < 17; ++i) {
      inputs.push_back(json(R"({"kind":"literal","text":""})"));
      inputs.back()["text"] = std::string(i < 16 ? 16000 : n - 16 * 16000, 'x');
    }
    return d;
  };
  // Written with the last literal empty, this leaves the bytes of keys, quotes and brackets. The
  // letters need no escaping, so each adds exactly one byte and the overhead is the same for any
  // n.
  const auto overhead = size_of(filler(16 * 16000)) - 16 * 16000;
  const std::size_t exact = 262144 - overhead;
  Json fits = filler(exact);
  // Proves that the draft built is exactly as long as intended; without this, a wrong overhead
  // could let the check below pass for a draft well under the limit.
  ASSERT_EQ(size_of(fits), 262144u);
  const auto no_check = [](const When& w) -> std::expected<When, std::string> { return w; };
  EXPECT_TRUE(draft_check(*rec::read<Draft>(fits), no_check));
  // One letter more gives 262145 bytes, the smallest size that must be refused.
  Json over = filler(exact + 1);
  ASSERT_EQ(size_of(over), 262145u);
  EXPECT_EQ(draft_check(*rec::read<Draft>(over), no_check).error().message, "the automation definition is too large");
}

}  // namespace
}  // namespace qiv::orchestrate
