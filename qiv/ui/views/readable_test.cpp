#include "qiv/ui/views/readable.hpp"

#include <gtest/gtest.h>

#include "qiv/core/records/project.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentRecord;

AgentRecord agent(std::string name) {
  AgentRecord record;
  record.name = name;
  record.project = "p1";
  record.scope = "p1";
  record.spec.name = std::move(name);
  record.spec.role = "helps";
  record.created_ms = 1;
  record.updated_ms = 1;
  return record;
}

// The lists are read again at every change: a damaged value hides only
// itself each time, and the log names it once.
TEST(ReadableRecords, ADamagedValueIsLeftOutEachTimeAndLoggedOnce) {
  qiv::testing::LogCapture log("warn");
  // Named after a fresh project id, so that no earlier read in this process logged it.
  const std::string broken = "broken-agent-" + Project::make("x", "").id;
  const std::vector<Json> values = {agent("a").write_json(), Json{{"id", broken}, {"name", 7}},
                                    agent("b").write_json()};
  for (int round = 0; round < 2; ++round) {
    const auto read = readable_records<AgentRecord>(values, orchestrate::kAgentRecordKind, "qiv_ui::views",
                                                    &AgentRecord::read_json);
    ASSERT_EQ(read.size(), 2u) << "round " << round;
    EXPECT_EQ(read[0].name, "a");
    EXPECT_EQ(read[1].name, "b");
  }
  const std::string text = log.text();
  const auto first = text.find(broken);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("skipping a damaged orch_agent record"), std::string::npos) << text;
  EXPECT_EQ(text.find(broken, first + broken.size()), std::string::npos) << "logged twice: " << text;
}

}  // namespace
}  // namespace qiv::ui
