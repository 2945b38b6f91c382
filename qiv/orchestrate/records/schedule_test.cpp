// The schedule record and its definition digest.
#include "qiv/orchestrate/records/schedule.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::read_error;
using testing::read_ok;

// The task written out with every key in its written order. It serves as input and as the expected
// output, so the same bytes must come back when a record holding it is written.
constexpr const char* kSpec =
    R"({"objective":"x","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,"rules":[]})";

// Holds just the six required keys: id, project, agent, task, when and created_ms. The text ends
// in the closing brace, which lets a test add a key by inserting in front of the last character.
std::string minimal_text() {
  return std::string(R"({"id":"s1","project":"p","agent":"a","task":)") + kSpec + R"(,"when":{},"created_ms":5})";
}

// The first n positions of a full record's array form.
Json array_prefix(std::size_t n) {
  // The 27 positions follow the record's field table. Seven defaulted ones come first, so id sits
  // at index 7, created_ms, the last required one, at index 14, and retries at index 23.
  const Json all = json(std::string(R"([null,0,0,null,null,0,null,"s1","p","a",)") + kSpec +
                        R"(,{},"",null,5,null,null,0,0,0,false,"once",false,2,false,0,null])");
  Json out = Json::array();
  // An n above 27 gives the full array and no more, so a test that wants a longer array must
  // append to it itself.
  for (std::size_t i = 0; i < n && i < all.size(); ++i) out.push_back(all[i]);
  return out;
}

TEST(ScheduleRecordForm, MinimalRecordWritesTwentyKeys) {
  const auto schedule = read_ok<ScheduleRecord>(json(minimal_text()));
  // The comparison is on text, so it fixes key order as well as values. Unset next_ms, last_ms and
  // last_task are written as null, while paused, overlap, own_agent, counted and the admission
  // details are left out.
  EXPECT_EQ(print_json(schedule.write_json()),
            std::string(R"({"target":null,"target_since_ms":0,"version":0,"admission_failures":0,"id":"s1",)") +
                R"("project":"p","agent":"a","task":)" + kSpec +
                R"(,"when":{},"says":"","next_ms":null,"created_ms":5,"last_ms":null,"last_task":null,)"
                R"("runs":0,"skipped":0,"missed":0,"if_missed":"once","retries":2,"failures":0})");
}

TEST(ScheduleRecordForm, FullRecordRoundTrips) {
  ScheduleRecord s = read_ok<ScheduleRecord>(json(minimal_text()));
  s.target = "au-1";
  s.admission_error = "busy";
  s.admission_slot_ms = 10;
  s.admission_retry_ms = 11;
  s.when.cron = "0 9 * * 1";
  s.when.tz = "UTC";
  s.paused = true;
  s.if_missed = IfMissed::skip;
  // Zero differs from the default of 2, so this value survives the round trip only if it is really
  // written.
  s.retries = 0;
  s.counted = "k";
  const Json value = s.write_json();
  // The 20 keys of a minimal record plus admission_error, admission_slot_ms, admission_retry_ms,
  // paused and counted make 25 of the 27.
  EXPECT_EQ(keys_of(value).size(), 25u);  // all but overlap and own_agent
  EXPECT_EQ(value.at("paused"), true);
  EXPECT_FALSE(value.contains("overlap"));
  EXPECT_EQ(print_json(value.at("when")), R"({"cron":"0 9 * * 1","tz":"UTC"})");
  const auto back = ScheduleRecord::from_value(value);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(rec::equal(*back, s));
}

TEST(ScheduleRecordForm, ReadsDefaultsAndSkipsUnknownKeys) {
  const auto s = read_ok<ScheduleRecord>(
      json(R"({"id":"s1","project":"p","agent":"a","agent":"b","task":{"objective":"x"},"when":{},"created_ms":5,)"
           R"("next_ms":null,"colour":[1]})"));
  EXPECT_EQ(s.agent, "b");  // a repeated key in stored text holds its later value
  EXPECT_EQ(s.retries, 2u);
  EXPECT_EQ(s.if_missed, IfMissed::once);
  EXPECT_FALSE(s.next_ms);
  EXPECT_EQ(s.says, "");
}

TEST(ScheduleRecordForm, RefusesWhatItCannotRead) {
  struct Case {
    const char* extra;
    const char* error;
  };
  // One bad key is added to a good record per case. The two `when` cases repeat a key the record
  // already has, and work because the later value is the one read.
  const Case cases[] = {
      {R"("retries":null)", "invalid type: null, expected u32"},
      {R"("runs":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("version":1.0)", "invalid type: floating point `1.0`, expected u64"},
      {R"("says":null)", "invalid type: null, expected a string"},
      {R"("paused":null)", "invalid type: null, expected a boolean"},
      {R"("if_missed":"Skip")", "unknown variant `Skip`, expected `once` or `skip`"},
      {R"("when":null)", "invalid type: null, expected struct When"},
      {R"("when":{"days":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    std::string text = minimal_text();
    // Goes in before the closing brace: `"created_ms":5}` becomes
    // `"created_ms":5,"retries":null}`.
    text.insert(text.size() - 1, std::string(",") + c.extra);
    EXPECT_EQ(read_error<ScheduleRecord>(json(text)), c.error) << text;
  }
  EXPECT_EQ(read_error<ScheduleRecord>(json(R"({"id":"s1","project":"p","agent":"a","task":{"objective":"x"},)"
                                            R"("when":{},"created_ms":-1})")),
            "invalid value: integer `-1`, expected u64");
  // Agent, task, when and created_ms are missing too, but the error names the first missing key in
  // table order.
  EXPECT_EQ(read_error<ScheduleRecord>(json(R"({"project":"p"})")), "missing field `id`");
  EXPECT_EQ(read_error<ScheduleRecord>(json(R"("s1")")), R"(invalid type: string "s1", expected struct ScheduleRecord)");
}

TEST(ScheduleRecordForm, ArrayFormNeedsItsRequiredPositions) {
  // Fifteen elements reach just past created_ms at index 14. The twelve positions after it take
  // their defaults, which is why retries reads as 2.
  const auto fifteen = ScheduleRecord::from_value(array_prefix(15));
  ASSERT_TRUE(fifteen) << fifteen.error().message;
  EXPECT_EQ(fifteen->retries, 2u);
  EXPECT_EQ(fifteen->created_ms, 5u);
  EXPECT_TRUE(ScheduleRecord::from_value(array_prefix(27)));

  EXPECT_EQ(read_error<ScheduleRecord>(array_prefix(14)),
            "invalid length 14, expected struct ScheduleRecord with 27 elements");
  // The length reported is the index of the first required position not filled, not the array's
  // size. With five elements, indexes 5 and 6 fall back to defaults and id at index 7 is the first
  // that cannot.
  EXPECT_EQ(read_error<ScheduleRecord>(array_prefix(5)),
            "invalid length 7, expected struct ScheduleRecord with 27 elements");
  Json long_array = array_prefix(27);
  long_array.push_back(nullptr);
  EXPECT_EQ(read_error<ScheduleRecord>(long_array), "invalid length 28, expected fewer elements in array");
}

TEST(ScheduleRecordList, OneBadRecordFailsTheList) {
  const std::vector<Json> good = {json(minimal_text()), json(minimal_text())};
  const auto read = schedule_records_from_values(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  // The good first record does not save the call: the result is an error with no partial list. The
  // second record has an id, so project is its first missing key.
  const std::vector<Json> bad = {json(minimal_text()), json(R"({"id":"s2"})")};
  const auto failed = schedule_records_from_values(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "missing field `project`");
}

TEST(ScheduleDefinitionDigest, HashesWhatTheScheduleDoes) {
  ScheduleRecord s = read_ok<ScheduleRecord>(json(minimal_text()));
  // b3sum of ["a",<spec>,{},"once",false,2,false,false]
  const std::string minimal = "v1:432025b2266ed59da7bedd82e49f5ba8f05930db75bb0c9c5e086577fd2d3bc2";
  EXPECT_EQ(schedule_definition_digest(s), minimal);

  // None of these fields enters the hashed array, so renaming a schedule, running it or moving its
  // next slot must leave the digest as it was.
  ScheduleRecord other = s;
  other.id = "s2";
  other.says = "every Monday";
  other.runs = 9;
  other.next_ms = 77;
  other.version = 3;
  other.target_since_ms = 4;
  other.counted = "c";
  EXPECT_EQ(schedule_definition_digest(other), minimal);

  other.paused = true;
  EXPECT_NE(schedule_definition_digest(other), minimal);

  // Changes seven of the eight hashed values and leaves only the task alone. The quote in the
  // agent's name checks that it is escaped in the hashed text.
  ScheduleRecord changed = s;
  changed.agent = "a\"b";
  changed.when.cron = "0 9 * * 1";
  changed.when.tz = "Europe/Paris";
  changed.if_missed = IfMissed::skip;
  changed.overlap = true;
  changed.retries = 0;
  changed.own_agent = true;
  changed.paused = true;
  // b3sum of ["a\"b",<spec>,{"cron":"0 9 * * 1","tz":"Europe/Paris"},"skip",true,0,true,true]
  EXPECT_EQ(schedule_definition_digest(changed),
            "v1:195886a1b17a540eebf867662f1100a8784b86a8fd0139e9423ff33e2e8abd4e");
}

}  // namespace
}  // namespace qiv::orchestrate
