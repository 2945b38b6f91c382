// The record forms kept beside the agent groups, as their owners read and
// write them: the saved lane state with its tools and reopen reason, a rule
// binding's scope, a schedule's view, the context report, the saved
// computer and the paired-device hello's limits.
#include <gtest/gtest.h>

#include "qiv/model/client.hpp"
#include "qiv/model/lanes/lane_record.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/reach/target.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/ui/devices/views/client_hello.hpp"
#include "qiv/ui/views/schedule.hpp"

namespace qiv::ui {
namespace {

// value() throws when the text does not parse, so a mistyped literal fails the test instead of
// passing as empty.
Json parsed(std::string_view text) { return parse_json(text).value(); }

// `model` is the one key a lane record needs; the bare record must equal a default one with its
// model set, so absent keys leave the defaults.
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
  // A null `reopen` reads like an absent one, while an unknown word is refused by name. 4294967296
  // is 2^32, one past what 32 unsigned bits hold, and must be refused, not wrapped to 0. The last
  // two cases lack a required key, which the error has to name.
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
    // A null `refusal` marks a case that must read; otherwise the text must appear somewhere in
    // the error.
    if (c.refusal) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().message.find(c.refusal), std::string::npos) << c.text << ": " << read.error().message;
    } else {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(read->reopen, c.reopen) << c.text;
    }
  }
  // The counterpart of the last case above: `parameters` must be present, but its value may be
  // null.
  auto tool = rec::read<model::ToolDef>(parsed(R"({"name":"t","description":"d","parameters":null})"));
  EXPECT_TRUE(tool) << tool.error().message;
}

// The meaning of `id` hangs on `scope`, yet `id` may come first in the object, so the reader
// cannot count on having seen the scope by then.
TEST(KeptRecordForms, ARuleScopeReadsInEitherKeyOrder) {
  auto id_first = rec::read<orchestrate::RuleScope>(parsed(R"({"id":"a1","scope":"agent"})"));
  auto scope_first = rec::read<orchestrate::RuleScope>(parsed(R"({"scope":"agent","id":"a1"})"));
  ASSERT_TRUE(id_first) << id_first.error().message;
  ASSERT_TRUE(scope_first) << scope_first.error().message;
  // Compared in written form: both readings must print the same text.
  EXPECT_EQ(print_json(rec::write_value(*id_first)), print_json(rec::write_value(*scope_first)));
  auto other = rec::read<orchestrate::RuleScope>(parsed(R"({"scope":"team","id":"a1"})"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().message.find("team"), std::string::npos) << other.error().message;
}

// The key stays with a null value instead of being left out. The size pins the whole form at 21
// keys, so adding or removing a field means changing this number.
TEST(KeptRecordForms, AScheduleViewWithoutAZoneWritesTzNull) {
  const Json written = rec::write_value(ScheduleView{});
  ASSERT_TRUE(written.contains("tz"));
  EXPECT_TRUE(written["tz"].is_null());
  EXPECT_EQ(written.size(), 21u);
}

// Every key of a written form, in its declared order; and a form that is
// also read gives back the record it was written from.
TEST(KeptRecordForms, EachWrittenFormHasEveryKeyInOrderAndReadsBack) {
  // The loop gives its 18 fields the values 1 to 18, so two of them swapped between writing and
  // reading would show in the comparison at the end.
  runtime::ContextReport report;
  report.step = 3;
  report.role = "reason";
  std::uint32_t count = 0;
  for (std::uint32_t* field :
       {&report.instructions, &report.project, &report.capability_index, &report.working_state, &report.conversation,
        &report.workspace, &report.rules, &report.skills, &report.memory, &report.task, &report.tool_rounds,
        &report.model_output, &report.retrieved, &report.ledger, &report.tool_schemas, &report.action_schemas,
        &report.total, &report.budget}) {
    *field = ++count;
  }
  report.compressed_rounds = 100;
  report.loaded_actions = 200;
  // One record without a url and one with it, so both states of the optional field are written and
  // read back.
  const reach::ComputerRecord computer{
      .name = "box", .target = "me@box", .socket = "/s", .linger = true, .token = "t", .url = std::nullopt};
  const reach::ComputerRecord paired{
      .name = "lab", .target = "https://lab", .socket = "", .linger = false, .token = "", .url = "https://lab/"};
  std::string limits;
  // The limits write themselves as text, which is parsed again below to look at their keys.
  ClientLimits{}.serialize(limits);

  struct Case {
    const char* form;
    Json written;
    std::vector<std::string> keys;
  };
  const std::vector<std::string> computer_keys{"name", "target", "socket", "linger", "token", "url"};
  const Case cases[] = {
      {"ContextReport", rec::write_value(report),
       {"step", "role", "instructions", "project", "capability_index", "working_state", "conversation", "workspace",
        "rules", "skills", "memory", "task", "tool_rounds", "model_output", "retrieved", "ledger",
        "compressed_rounds", "tool_schemas", "action_schemas", "loaded_actions", "total", "budget"}},
      {"a saved computer without an address", computer.to_json(), computer_keys},
      {"a saved paired computer", paired.to_json(), computer_keys},
      {"the hello's limits", parsed(limits),
       {"pageSize", "eventBytes", "uploadPartBytes", "uploadBytes", "terminalWriteBytes", "terminalReplayBytes"}},
  };
  // Vectors compare by position, so a missing, extra or misplaced key fails.
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : c.written.items()) keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << c.form;
  }
  // value() throws if the form does not read, which fails the test as a mismatch would.
  EXPECT_EQ(rec::read<runtime::ContextReport>(rec::write_value(report)).value(), report);
  for (const auto& record : {computer, paired}) {
    const Json written = record.to_json();
    EXPECT_EQ(reach::ComputerRecord::from_value(written).value(), record) << print_json(written);
  }
  // Without an address the key is written as null; it is not dropped.
  EXPECT_TRUE(computer.to_json()["url"].is_null());
  // Each limit is the unsigned number the device is told.
  EXPECT_EQ(parsed(limits)["terminalWriteBytes"], kClientTerminalWriteBytes);
}

}  // namespace
}  // namespace qiv::ui
