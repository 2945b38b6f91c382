/*
 * Checks the written form of a tool-call entry and the rules of the log that holds such entries.
 * The form tests read JSON text and compare the record, the written bytes or the error message.
 * The log tests start, finish and reuse calls on a local vector, then look at its ends to see
 * which entries were kept.
 */
#include "qiv/orchestrate/records/tool_call.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/core/text.hpp"

namespace qiv::orchestrate {
namespace {

// Takes the members in their declared order and builds a whole record, so one == in a test covers
// all seven.
ToolCallRecord entry(std::string id, std::string action, std::optional<bool> ok, std::string summary,
                     std::string invocation, std::optional<std::int64_t> duration_ms, bool reused) {
  ToolCallRecord r;
  r.id = std::move(id);
  r.action = std::move(action);
  r.ok = ok;
  r.summary = std::move(summary);
  r.invocation = std::move(invocation);
  r.duration_ms = duration_ms;
  r.reused = reused;
  return r;
}

using testing::parse_and_read_error;
using testing::parse_and_read;

TEST(ToolCallRecordForm, IdAndActionAloneReadWithEmptyValuesAndWriteAllSeven) {
  const auto call = parse_and_read<ToolCallRecord>(R"({"action":"files.read","id":"c1"})");
  EXPECT_EQ(call, entry("c1", "files.read", std::nullopt, "", "", std::nullopt, false));
  EXPECT_EQ(rec::write_text(call),
            R"({"id":"c1","action":"files.read","ok":null,"summary":"","invocation":"",)"
            R"("duration_ms":null,"reused":false})");
}

TEST(ToolCallRecordForm, ReadCases) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // 9223372036854775808 is 2^63, one more than an i64 can hold, while a negative duration reads.
  // An object may leave ok out, but an array must give it, if only as null: ["c","a"] is too short
  // and ["c","a",null] reads.
  const Case cases[] = {
      {R"({"id":"c","action":"a","ok":null})", ""},
      {R"({"id":"c","action":"a","duration_ms":-5})", ""},
      {R"({"id":"c","action":"a","reused":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"c","action":"a","summary":null})", "invalid type: null, expected a string"},
      {R"({"id":"c","action":"a","duration_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"action":"a"})", "missing field `id`"},
      {R"({"id":"c"})", "missing field `action`"},
      {R"(["c","a",null])", ""},
      {R"(["c","a"])", "invalid length 2, expected struct ToolCallRecord with 7 elements"},
      {R"(["c","a",true,"s","i",1,false,0])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto error = parse_and_read_error<ToolCallRecord>(c.text);
    EXPECT_EQ(error, c.error.empty() ? "(read)" : c.error) << c.text;
  }
}

TEST(ToolCallLog, KeepsTheFiftyNewestCalls) {
  std::vector<ToolCallRecord> log;
  // Makes c0 to c50, which is 51 calls, so the last one pushes out c0.
  for (int i = 0; i < 51; ++i) tool_call_started(log, "c" + std::to_string(i), "files.read");
  ASSERT_EQ(log.size(), kToolCallLogLimit);
  EXPECT_EQ(log.front().id, "c1");
  EXPECT_EQ(log.back().id, "c50");
}

TEST(ToolCallLog, AResultUpdatesOnlyTheNewestEntryWithItsId) {
  std::vector<ToolCallRecord> log;
  tool_call_started(log, "c1", "files.read");
  tool_call_started(log, "c1", "files.write");
  EXPECT_TRUE(tool_call_finished(log, "c1", false, "  denied  ", "inv-1", 12));
  // Tests that ok holds no value, meaning the older call is still outstanding; the newer entry's
  // ok holds false, which is a result.
  EXPECT_FALSE(log[0].ok);
  EXPECT_EQ(log[1], entry("c1", "files.write", false, "denied", "inv-1", 12, false));

  // A copy of the whole log, to show that an unknown id changes nothing in it.
  const auto before = log;
  EXPECT_FALSE(tool_call_finished(log, "c9", true, "x", "inv-9", std::nullopt));
  EXPECT_EQ(log, before);
}

TEST(ToolCallLog, ReusesAreCutToTheFiftyNewestToo) {
  std::vector<ToolCallRecord> log;
  // 50 calls and 30 reuses make 80 entries. The 30 oldest, c0 to c29, are dropped, which leaves
  // c30 in front; the call started afterwards pushes that out too.
  for (int i = 0; i < 50; ++i) tool_call_started(log, "c" + std::to_string(i), "files.read");
  for (int i = 0; i < 30; ++i) tool_call_reused(log, "web.fetch", " page text ");
  ASSERT_EQ(log.size(), kToolCallLogLimit);
  EXPECT_EQ(log.front().id, "c30");
  EXPECT_EQ(log.back(), entry("", "web.fetch", true, "page text", "", std::nullopt, true));
  tool_call_started(log, "c50", "files.read");
  ASSERT_EQ(log.size(), kToolCallLogLimit);
  EXPECT_EQ(log.front().id, "c31");
  EXPECT_EQ(log.back().id, "c50");
}

TEST(ToolCallLog, SummariesAreCutByCharacters) {
  const std::string ascii300(300, 'x');
  // 301 characters of two bytes each: a byte count would cut inside one.
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "\xc3\xa9";  // é
  struct Case {
    std::string summary;
    std::string stored;
  };
  // Exactly 300 characters are stored whole. With 301, the first 300 are kept and "…" is added, so
  // the stored text has 301 characters. For the two-byte é, 300 characters are the first 600
  // bytes.
  const Case cases[] = {
      {ascii300, ascii300},
      {ascii300 + "y", ascii300 + "\u2026"},
      {wide, wide.substr(0, 600) + "\u2026"},
  };
  for (const auto& c : cases) {
    // A new log for each row, so that log[0] is the row's own entry.
    std::vector<ToolCallRecord> log;
    tool_call_started(log, "c", "a");
    tool_call_finished(log, "c", true, c.summary, "", std::nullopt);
    EXPECT_EQ(log[0].summary, c.stored);
  }
}

}  // namespace
}  // namespace qiv::orchestrate
