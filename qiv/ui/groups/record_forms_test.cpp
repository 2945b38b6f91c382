// The record forms kept beside the agent groups, as their owners read and
// write them: the saved lane state with its tools and reopen reason, a rule
// binding's scope, and a schedule's view.
#include <gtest/gtest.h>

#include "qiv/model/client.hpp"
#include "qiv/model/lanes/lane_record.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/ui/views/schedule.hpp"

namespace qiv::ui {
namespace {

Json parsed(std::string_view text) { return parse_json(text).value(); }

TEST(KeptRecordForms, LaneRecordsToolsAndReopenReasons) {
  auto bare = model::lane_record_from_json(parsed(R"({"model":"mock:m"})"));
  ASSERT_TRUE(bare) << bare.error().message;
  model::LaneRecord expected;
  expected.model = "mock:m";
  EXPECT_EQ(*bare, expected);
  struct Case {
    const char* text;
    std::optional<model::OpenReason> reopen;  // when it reads
    const char* refusal;                      // a word of the error when it does not
  };
  const Case cases[] = {
      {R"({"model":"m","reopen":null})", std::nullopt, nullptr},
      {R"({"model":"m","reopen":"idle"})", model::OpenReason::idle, nullptr},
      {R"({"model":"m","reopen":"sleepy"})", std::nullopt, "sleepy"},
      {R"({"model":"m","context_tokens":4294967296})", std::nullopt, "4294967296"},
      {R"({"account":"a"})", std::nullopt, "`model`"},
      {R"({"model":"m","base_tools":[{"name":"t","description":"d"}]})", std::nullopt, "`parameters`"},
  };
  for (const auto& c : cases) {
    auto read = model::lane_record_from_json(parsed(c.text));
    if (c.refusal) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find(c.refusal), std::string::npos) << c.text << ": " << read.error().message;
    } else {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(read->reopen, c.reopen) << c.text;
    }
  }
  auto tool = rec::read<model::ToolDef>(parsed(R"({"name":"t","description":"d","parameters":null})"));
  EXPECT_TRUE(tool) << tool.error().message;
}

TEST(KeptRecordForms, ARuleScopeReadsInEitherKeyOrder) {
  auto id_first = rec::read<orchestrate::RuleScope>(parsed(R"({"id":"a1","scope":"agent"})"));
  auto scope_first = rec::read<orchestrate::RuleScope>(parsed(R"({"scope":"agent","id":"a1"})"));
  ASSERT_TRUE(id_first) << id_first.error().message;
  ASSERT_TRUE(scope_first) << scope_first.error().message;
  EXPECT_EQ(print_json(rec::write_value(*id_first)), print_json(rec::write_value(*scope_first)));
  auto other = rec::read<orchestrate::RuleScope>(parsed(R"({"scope":"team","id":"a1"})"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("team"), std::string::npos) << other.error().message;
}

TEST(KeptRecordForms, AScheduleViewWithoutAZoneWritesTzNull) {
  const Json written = rec::write_value(ScheduleView{});
  ASSERT_TRUE(written.contains("tz"));
  EXPECT_TRUE(written["tz"].is_null());
  EXPECT_EQ(written.size(), 21u);
}

}  // namespace
}  // namespace qiv::ui
