// Turn traces, their timeline lines and call views, and the meta-call count
// of an automation execution.
#include "qiv/orchestrate/records/trace.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::read_error;
using testing::read_ok;

// The shared starting point: error, live, cancelled and the three lists stay at their defaults, so
// a test sets only the members it is about.
Trace finished_trace() {
  Trace t;
  t.input = "summarise notes.md";
  t.elapsed_ms = 5200;
  t.steps = 3;
  t.model_calls = 2;
  t.prompt_tokens = 4000;
  t.completion_tokens = 300;
  t.cached_tokens = 1200;
  t.measured = true;
  return t;
}

// Compares the whole text, so the order of the keys counts too: moving a field in the Form's table
// breaks this test even though the value would still read back equal.
TEST(TraceForm, AFinishedTurnWithEmptyListsIsWrittenWholeAndReadsBackEqual) {
  const Trace t = finished_trace();
  const std::string text = rec::write_text(t);
  EXPECT_EQ(text,
            R"({"input":"summarise notes.md","elapsed_ms":5200,"cancelled":false,"error":null,"live":false,)"
            R"("steps":3,"model_calls":2,"prompt_tokens":4000,"completion_tokens":300,"cached_tokens":1200,)"
            R"("measured":true,"requests":[],"entries":[],"calls":[]})");
  EXPECT_TRUE(rec::equal(read_ok<Trace>(json(text)), t));
}

// Fills the three lists and the optional members of the call except error. One timeline line has
// detail and call while the other has neither, so both shapes go through the same round trip.
TEST(TraceForm, ATraceWithItsListsReadsBackEqual) {
  Trace t = finished_trace();
  t.error = "stopped";
  t.live = true;
  runtime::ContextReport report;
  report.step = 1;
  report.role = "reason";
  report.instructions = 900;
  t.requests = {report};
  // Positional order is at_ms, step, kind, text, detail, call, tone. The 1 after "offset 0" is the
  // call number and matches call.n below.
  t.entries = {TraceEntry{10, 1, EntryKind::tool_call, "files.read notes.md", "offset 0", 1, Tone::accent},
               TraceEntry{12, 1, EntryKind::answer, "Done.", std::nullopt, std::nullopt, Tone::success}};
  CallView call;
  call.n = 1;
  call.id = "c1";
  call.action = "files.read";
  call.input = json(R"({"path":"notes.md"})");
  call.step = 1;
  call.at_ms = 10;
  call.status = CallStatus::ok;
  call.summary = "read 2 KB";
  // The duration is a signed 64-bit field, so a negative value must survive the round trip; with
  // an unsigned type this would fail.
  call.duration_ms = -3;
  call.invocation = "inv-1";
  call.approval = ApprovalView{"files.read", ApprovalDecision::allow_session, true};
  call.context_tokens = 512;
  call.seen_by_requests = 2;
  call.left_window_at = 3;
  t.calls = {call};
  const Json value = rec::write_value(t);
  EXPECT_TRUE(rec::equal(read_ok<Trace>(value), t)) << print_json(value);
  // The member is named class_ because class is a C++ keyword, but the key written is "class".
  EXPECT_EQ(print_json(value["calls"][0]["approval"]),
            R"({"class":"files.read","decision":"allow_session","remembered":true})");
}

// The object cases each change one key of the same valid trace, so an outcome can only come from
// that key. The array cases are spelled out in full because elements are matched by position.
TEST(TraceForm, ReadCases) {
  Json value = rec::write_value(finished_trace());
  auto without = [&](const char* key) { return testing::without_key(value, key); };
  auto with = [&](const char* key, Json member) { return testing::with_key(value, key, std::move(member)); };
  struct Case {
    const char* what;
    Json value;
    std::string outcome;
  };
  // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold. It is refused for
  // model_calls, which has that width, and accepted for steps, which has 64 bits. An absent error
  // reads as none, while an absent measured fails because that field is required.
  const Case cases[] = {
      {"no error", without("error"), "(read)"},
      {"no measured", without("measured"), "missing field `measured`"},
      {"model_calls past u32", with("model_calls", json("4294967296")),
       "invalid value: integer `4294967296`, expected u32"},
      {"steps past u32", with("steps", json("4294967296")), "(read)"},
      {"a short array", json(R"(["x",1,false,null,false])"), "invalid length 5, expected struct Trace with 14 elements"},
      {"an array of all fourteen", json(R"(["x",1,false,null,false,1,1,1,1,1,true,[],[],[]])"), "(read)"},
      {"not a record", json(R"("x")"), R"(invalid type: string "x", expected struct Trace)"},
  };
  // read_error gives "(read)" for a value that reads, so successes and failures share one table.
  for (const auto& c : cases) EXPECT_EQ(read_error<Trace>(c.value), c.outcome) << c.what;
}

// Covers the smallest written forms, five keys for a line and eight for a call, and then the
// refusal of an unknown kind.
TEST(TraceForm, LinesAndCallsLeaveOutWhatIsAbsent) {
  const TraceEntry line{3, 1, EntryKind::model_call, "reason: 900 tokens", std::nullopt, std::nullopt, Tone::muted};
  EXPECT_EQ(rec::write_text(line), R"({"at_ms":3,"step":1,"kind":"model_call","text":"reason: 900 tokens","tone":"muted"})");

  // step, at_ms and seen_by_requests are left at 0 and input is left unset. They are required
  // fields, so they are still written, input as null.
  CallView call;
  call.n = 2;
  call.id = "c2";
  call.action = "shell.run";
  call.status = CallStatus::not_run;
  const Json value = rec::write_value(call);
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{"n", "id", "action", "input", "step", "at_ms", "status", "seen_by_requests"}));
  EXPECT_TRUE(value["input"].is_null());
  EXPECT_TRUE(rec::equal(read_ok<CallView>(value), call));

  // The message lists the names in the order of the EnumForm table, so adding, renaming or moving
  // a kind changes this expected text.
  EXPECT_EQ(read_error<TraceEntry>(json(R"({"at_ms":1,"step":1,"kind":"duplicate","text":"x","tone":"normal"})")),
            "unknown variant `duplicate`, expected one of `classified`, `plan`, `step`, `context`, `model_call`, "
            "`text`, `tool_call`, `tool_result`, `reused`, `retrieval`, `approval_asked`, `approval`, `refused`, "
            "`capability`, `state`, `note`, `present`, `self_check`, `steered`, `retry`, `stall`, `rules`, "
            "`cancelled`, `answer`");
}

// The single field can also be given by position, as in [0]. An empty array fails on its length
// and an empty object on the missing key, so neither is taken as a count of 0.
TEST(MetaCallsForm, ObjectAndArrayForms) {
  EXPECT_EQ(rec::write_text(MetaCalls{7}), R"({"calls":7})");
  EXPECT_EQ(read_ok<MetaCalls>(json(R"({"calls":0})")).calls, 0u);
  EXPECT_EQ(read_ok<MetaCalls>(json("[0]")).calls, 0u);
  EXPECT_EQ(read_error<MetaCalls>(json("[]")), "invalid length 0, expected struct MetaCalls with 1 element");
  EXPECT_EQ(read_error<MetaCalls>(json("{}")), "missing field `calls`");
}

// Opens a store in a temporary directory for the test. tmp_ is declared before store_ because
// members are destroyed in reverse order: the fixture lets go of the store before the directory
// object is destroyed.
class MetaCallsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "store");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // Runs the read in a guarded transaction of the given project, so a test can ask for the same
  // execution from different projects.
  std::expected<std::uint64_t, OrchError> count(std::string_view project, std::string_view execution) {
    return store::store_guarded_txn(*store_, project, [&](store::StoreTxn& tx) {
      return meta_calls_in_transaction(tx, execution);
    });
  }

  std::expected<void, OrchError> put(std::string_view project, std::string_view execution, std::uint64_t calls) {
    return store::store_guarded_txn(*store_, project, [&](store::StoreTxn& tx) {
      return meta_calls_put_in_transaction(tx, execution, MetaCalls{calls});
    });
  }

  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

// Goes through the four outcomes of a read in turn: no record, a stored count, a record held by
// another project and a record that does not parse.
TEST_F(MetaCallsStore, AMissingRecordCountsZeroAndAWrittenCountReadsBack) {
  auto none = count("p1", "run-1");
  ASSERT_TRUE(none) << none.error().full_text();
  EXPECT_EQ(*none, 0u);

  ASSERT_TRUE(put("p1", "run-1", 1));
  // The second put replaces the first instead of adding to it: 1 and then 2 leaves 2, not 3, in a
  // single row.
  ASSERT_TRUE(put("p1", "run-1", 2));
  auto two = count("p1", "run-1");
  ASSERT_TRUE(two) << two.error().full_text();
  EXPECT_EQ(*two, 2u);
  EXPECT_EQ(store::testing::RawDb(tmp_ / "store/meta.db")
                .rows("SELECT id, scope, json FROM records WHERE kind='automation_meta_calls'"),
            std::vector<std::string>{R"(run-1|p1|{"calls":2})"});

  // The id run-1 is already held by p1, so p2 gets a Store error and not the 0 of a missing
  // record.
  auto elsewhere = count("p2", "run-1");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, OrchErrorKind::Store);

  // Stored as raw Json because MetaCalls holds an unsigned count and could not produce -1. The
  // store accepts it, and the failure appears only when the record is read.
  ASSERT_TRUE(store::store_record_put(*store_, kMetaCallsKind, "run-2", "p1", json(R"({"calls":-1})")));
  auto damaged = count("p1", "run-2");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, OrchErrorKind::Json);
  EXPECT_EQ(damaged.error().message, "invalid value: integer `-1`, expected u64");
}

}  // namespace
}  // namespace qiv::orchestrate
