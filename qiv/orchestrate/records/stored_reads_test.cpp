// The readers of what the store keeps for schedules, manual-run receipts and
// conversations: one table of stored values, each read by its own reader, with
// what must come of it.
#include <functional>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "qiv/core/records/session.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/schedule_run_receipt.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::with_key;
using testing::without_key;

// Names the reader a table row goes through, since the five readers return different types and
// cannot share one function pointer.
enum class Reader { receipt, schedule, when, session, usage };

using Read = std::variant<ScheduleRunReceipt, ScheduleRecord, When, SessionRecord, SessionUsage>;

// Each reader as its callers reach it; the receipt is read by the store's
// record reader, which has no entry point of its own.
std::expected<Read, std::string> read_with(Reader reader, const Json& value) {
  // Turns each reader's own result type into the common one. Only the error's message is kept, so
  // the table compares texts and nothing else about an error.
  auto wrap = [](auto read) -> std::expected<Read, std::string> {
    if (!read) return std::unexpected(read.error().message);
    return Read(std::move(*read));
  };
  switch (reader) {
    case Reader::receipt:
      return wrap(rec::read<ScheduleRunReceipt>(value));
    case Reader::schedule:
      return wrap(ScheduleRecord::from_value(value));
    case Reader::when:
      return wrap(When::from_value(value));
    case Reader::session:
      return wrap(SessionRecord::from_json(value));
    case Reader::usage:
      return wrap(rec::read<SessionUsage>(value));
  }
  // Every enumerator returns inside the switch, so this is reached only by a value that is not one
  // of them. A new Reader without its case would end here and fail its rows with this text.
  return std::unexpected("no such reader");
}

// Throws std::bad_variant_access when the record is of another type, so a row whose check names
// the wrong type fails instead of reading a wrong object.
template <typename T>
const T& as(const Read& read) {
  return std::get<T>(read);
}

// This and the three values below are readable as they stand. A row takes one and changes or drops
// a key, so whatever the row reports comes from that one change.
const Json kReceipt =
    json(R"({"schedule":"s1","request":"r1","execution":"ar-1","kind":"automation","created_ms":7})");
// Only the six required keys, and a task with nothing but its objective. Adding a defaulted key
// here would weaken the row that checks the defaults.
const Json kSchedule =
    json(R"({"id":"s1","project":"p","agent":"a","task":{"objective":"x"},"when":{},"created_ms":5})");
// Holds the nine required keys and leaves out the two cache counters. The numbers differ from one
// another, so a value read into the wrong field can be told apart.
const Json kUsage = json(
    R"({"turns":1,"prompt_tokens":2,"completion_tokens":3,"model_calls":4,"tool_calls":5,"duplicate_tool_calls":6,)"
    R"("peak_prompt_tokens":7,"measured":true,"elapsed_ms":8})");
// Both times are the same instant. The row with an offset relies on that: it changes created_at
// and compares it with updated_at.
const Json kSession = json(
    R"({"id":"c1","project":"p","title":"","created_at":"2024-05-01T09:30:00Z",)"
    R"("updated_at":"2024-05-01T09:30:00Z","turn_count":0})");

// Replaces the whole timing and keeps the rest of the schedule, so an error about `when` is seen
// as it comes out of the enclosing record.
Json with_when(Json when) { return with_key(kSchedule, "when", std::move(when)); }

// One row of the table: a stored value, the reader it goes to, and either the exact error or a
// check on the record read.
struct Case {
  const char* name;
  Reader reader;
  Json value;
  // Also decides which way the row is judged, so a row that must fail needs its message here.
  std::string error;                       // empty: the value reads
  // Must be set when `error` is empty, because it is then called, and an empty std::function
  // throws. Rows that expect an error pass nullptr, as it is not called for them.
  std::function<bool(const Read&)> holds;  // what the record read must hold
};

TEST(StoredRecordReaders, EachStoredFormReadsOrIsRefusedAsItsTableSays) {
  // Errors are compared word for word, so a changed message in the record code shows up here.
  // Where several keys are wrong the first in table order is named: a receipt without `schedule`
  // and `kind` reports `schedule`, though `kind` was removed first. The row with a repeated key
  // parses its own text with keep_duplicate_keys, so that both `request` entries reach the reader.
  const Case cases[] = {
      // Manual-run receipts: every key required, the kind matched exactly.
      {"receipt of an automation", Reader::receipt, kReceipt, "",
       [](const Read& r) {
         const auto& receipt = as<ScheduleRunReceipt>(r);
         // The execution is kept as plain text; only `kind` tells whether it is a task id or an
         // automation run id.
         return receipt.kind == ScheduleExecutionKind::automation && receipt.execution == "ar-1" &&
                receipt.created_ms == 7;
       }},
      {"receipt of kind Task", Reader::receipt, with_key(kReceipt, "kind", "Task"),
       "unknown variant `Task`, expected `task` or `automation`", nullptr},
      {"receipt of kind run", Reader::receipt, with_key(kReceipt, "kind", "run"),
       "unknown variant `run`, expected `task` or `automation`", nullptr},
      {"receipt of kind null", Reader::receipt, with_key(kReceipt, "kind", nullptr),
       "invalid type: null, expected string or map", nullptr},
      {"receipt without created_ms", Reader::receipt, without_key(kReceipt, "created_ms"),
       "missing field `created_ms`", nullptr},
      {"receipt with an extra key", Reader::receipt, with_key(kReceipt, "note", Json::array({1})), "",
       [](const Read& r) { return as<ScheduleRunReceipt>(r).request == "r1"; }},
      {"receipt without schedule and kind", Reader::receipt, without_key(without_key(kReceipt, "kind"), "schedule"),
       "missing field `schedule`", nullptr},
      {"receipt with a repeated key", Reader::receipt,
       *parse_json(R"({"schedule":"s1","request":"r1","request":"r2","execution":"t-1","kind":"task",)"
                   R"("created_ms":7})",
                   {.keep_duplicate_keys = true}),
       "duplicate field `request`", nullptr},
      {"receipt as a string", Reader::receipt, Json("s1"),
       R"(invalid type: string "s1", expected struct ScheduleRunReceipt)", nullptr},

      // Schedules: retries defaults to 2, the other defaulted keys to nothing.
      {"schedule with only its required keys", Reader::schedule, kSchedule, "",
       [](const Read& r) {
         const auto& s = as<ScheduleRecord>(r);
         // The default of 2 stands in for an absent key only. The two rows after this one show the
         // difference: a stored 0 stays 0, and a stored null is refused, whereas next_ms accepts
         // null as not set.
         return s.retries == 2 && s.says.empty() && s.if_missed == IfMissed::once && !s.paused && !s.overlap &&
                !s.own_agent && s.version == 0 && s.runs == 0 && !s.next_ms && !s.target;
       }},
      {"schedule with retries 0", Reader::schedule, with_key(kSchedule, "retries", 0), "",
       [](const Read& r) { return as<ScheduleRecord>(r).retries == 0; }},
      {"schedule with retries null", Reader::schedule, with_key(kSchedule, "retries", nullptr),
       "invalid type: null, expected u32", nullptr},
      {"schedule skipping what it missed", Reader::schedule, with_key(kSchedule, "if_missed", "skip"), "",
       [](const Read& r) { return as<ScheduleRecord>(r).if_missed == IfMissed::skip; }},
      {"schedule with if_missed Once", Reader::schedule, with_key(kSchedule, "if_missed", "Once"),
       "unknown variant `Once`, expected `once` or `skip`", nullptr},
      {"schedule without when", Reader::schedule, without_key(kSchedule, "when"), "missing field `when`", nullptr},
      {"schedule with when null", Reader::schedule, with_when(nullptr), "invalid type: null, expected struct When",
       nullptr},
      {"schedule with task a string", Reader::schedule, with_key(kSchedule, "task", "x"),
       R"(invalid type: string "x", expected struct TaskSpec)", nullptr},
      {"schedule whose task lacks its objective", Reader::schedule, with_key(kSchedule, "task", Json::object()),
       "missing field `objective`", nullptr},
      {"schedule with an empty when", Reader::schedule, with_when(Json::object()), "",
       [](const Read& r) {
         const When& w = as<ScheduleRecord>(r).when;
         // Looks at all seven keys, so a default that is not empty would be noticed. Number rows
         // further down go by how the number is written as well as its size: 1e3 is whole but
         // counts as floating point and is reported as `1000.0`, while the largest 64-bit value
         // reads exactly and 4294967296 is one too many for `runs`.
         return !w.every_minutes && !w.at && w.days.empty() && !w.date && !w.cron && !w.tz && !w.once;
       }},
      {"schedule with next_ms null", Reader::schedule, with_key(kSchedule, "next_ms", nullptr), "",
       [](const Read& r) { return !as<ScheduleRecord>(r).next_ms; }},
      {"schedule with next_ms -1", Reader::schedule, with_key(kSchedule, "next_ms", -1),
       "invalid value: integer `-1`, expected u64", nullptr},
      {"schedule with next_ms 1.5", Reader::schedule, with_key(kSchedule, "next_ms", 1.5),
       "invalid type: floating point `1.5`, expected u64", nullptr},
      {"schedule with version 1e3", Reader::schedule, with_key(kSchedule, "version", json("1e3")),
       "invalid type: floating point `1000.0`, expected u64", nullptr},
      {"schedule with the largest version", Reader::schedule,
       with_key(kSchedule, "version", std::numeric_limits<std::uint64_t>::max()), "",
       [](const Read& r) { return as<ScheduleRecord>(r).version == std::numeric_limits<std::uint64_t>::max(); }},
      {"schedule with runs past 32 bits", Reader::schedule, with_key(kSchedule, "runs", 4294967296ULL),
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"schedule with says null", Reader::schedule, with_key(kSchedule, "says", nullptr),
       "invalid type: null, expected a string", nullptr},
      {"schedule with an empty id", Reader::schedule, with_key(kSchedule, "id", ""), "",
       [](const Read& r) { return as<ScheduleRecord>(r).id.empty(); }},
      {"schedule as null", Reader::schedule, Json(), "invalid type: null, expected struct ScheduleRecord", nullptr},

      // Timings: kinds only, any string and any 32-bit interval.
      {"when every 4294967295 minutes", Reader::when, json(R"({"every_minutes":4294967295,"at":"25:99"})"), "",
       [](const Read& r) { return as<When>(r).every_minutes == 4294967295u && as<When>(r).at == "25:99"; }},
      {"when every 4294967296 minutes", Reader::when, json(R"({"every_minutes":4294967296})"),
       "invalid value: integer `4294967296`, expected u32", nullptr},
      {"when with days null", Reader::when, json(R"({"days":null})"), "invalid type: null, expected a sequence",
       nullptr},
      {"when with a number among its days", Reader::when, json(R"({"days":["mon",1]})"),
       "invalid type: integer `1`, expected a string", nullptr},
      {"when inside a schedule with a bad day", Reader::schedule, with_when(json(R"({"days":[true]})")),
       "invalid type: boolean `true`, expected a string", nullptr},
      {"when as a boolean", Reader::when, Json(true), "invalid type: boolean `true`, expected struct When", nullptr},

      // Conversations: the default carry policy, manual mode and zero usage.
      {"session with only its required keys", Reader::session, kSession, "",
       [](const Read& r) {
         // The base value has no `policy`, `usage`, `execution_mode`, `gists` or `background` key,
         // so everything checked here comes from defaults.
         const auto& s = as<SessionRecord>(r);
         const CarryPolicy policy = s.policy;
         // These numbers are what a stored conversation without a `policy` key is read with, so
         // changing a default changes how such conversations behave.
         return policy.recent_turns == 3 && policy.input_chars == 300 && policy.answer_chars == 500 &&
                policy.newest_answer_chars == 4000 && policy.older_answer_chars == 2000 && policy.max_gists == 8 &&
                policy.gist_chars == 160 && s.usage == SessionUsage{} && !s.usage.measured &&
                s.execution_mode == ExecutionMode::manual && s.gists.empty() && !s.background;
       }},
      {"session created at an offset", Reader::session,
       with_key(kSession, "created_at", "2024-05-01T11:30:00+02:00"), "",
       [](const Read& r) {
         const auto& s = as<SessionRecord>(r);
         // 11:30 at +02:00 is 09:30 in UTC, the same instant as updated_at. The offset of 2 is
         // kept beside it and not folded into UTC, so equal instants can still differ in how they
         // were written.
         return s.created_at.unix_nanos() == s.updated_at.unix_nanos() && s.created_at.offset_hours == 2;
       }},
      {"session created without an offset", Reader::session, with_key(kSession, "created_at", "2024-05-01T09:30:00"),
       "invalid offset hour: expected 'Z', '+' or '-' after the time", nullptr},
      {"session created at a number", Reader::session, with_key(kSession, "created_at", 1714555800),
       "invalid type: integer `1714555800`, expected an RFC 3339 date-time string", nullptr},
      {"session without turn_count", Reader::session, without_key(kSession, "turn_count"),
       "missing field `turn_count`", nullptr},
      {"session with work_item null", Reader::session, with_key(kSession, "work_item", nullptr), "",
       [](const Read& r) { return !as<SessionRecord>(r).work_item; }},
      {"session with background null", Reader::session, with_key(kSession, "background", nullptr),
       "invalid type: null, expected a boolean", nullptr},
      {"session in an unknown mode", Reader::session, with_key(kSession, "execution_mode", "Auto"),
       "unknown variant `Auto`, expected one of `plan`, `manual`, `auto`", nullptr},
      {"session with usage null", Reader::session, with_key(kSession, "usage", nullptr),
       "invalid type: null, expected struct SessionUsage", nullptr},
      {"session with policy null", Reader::session, with_key(kSession, "policy", nullptr),
       "invalid type: null, expected struct CarryPolicy", nullptr},
      {"session whose usage lacks measured", Reader::session,
       with_key(kSession, "usage", without_key(kUsage, "measured")), "missing field `measured`", nullptr},
      {"session with a number among its gists", Reader::session, with_key(kSession, "gists", Json::array({"a", 2})),
       "invalid type: integer `2`, expected a string", nullptr},
      {"session as a number", Reader::session, Json(3), "invalid type: integer `3`, expected struct SessionRecord",
       nullptr},

      // Conversation usage: cache counters default to 0, the rest required.
      {"usage without cache counters", Reader::usage, kUsage, "",
       [](const Read& r) {
         const auto& u = as<SessionUsage>(r);
         // The absent counters read as 0, while `measured` and the 8 in `elapsed_ms` show that the
         // keys present were taken from the value and not defaulted.
         return u.cached_tokens == 0 && u.cache_write_tokens == 0 && u.measured && u.elapsed_ms == 8;
       }},
      {"usage without measured", Reader::usage, without_key(kUsage, "measured"), "missing field `measured`", nullptr},
      {"usage with measured null", Reader::usage, with_key(kUsage, "measured", nullptr),
       "invalid type: null, expected a boolean", nullptr},
      {"usage with peak_prompt_tokens past 32 bits", Reader::usage,
       with_key(kUsage, "peak_prompt_tokens", 4294967296ULL), "invalid value: integer `4294967296`, expected u32",
       nullptr},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure's output; without it the shared checks below would not tell
    // which row failed.
    SCOPED_TRACE(c.name);
    const auto read = read_with(c.reader, c.value);
    if (c.error.empty()) {
      // A failed ASSERT ends the whole test, so the rows after it are not run, whereas a failed
      // EXPECT lets the loop go on. It has to be an ASSERT because the next line dereferences the
      // result.
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(c.holds(*read));
    } else {
      // Asking a result that holds a value for its error is undefined, so this check must come
      // before the comparison.
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace qiv::orchestrate
