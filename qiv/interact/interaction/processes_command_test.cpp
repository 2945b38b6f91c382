/*
 * Tests processes_view without a registry and against a fixture that starts real processes. Where
 * a reply is fully known it is compared as JSON, which covers its blocks and tones as well as its
 * text; the list is checked cell by cell. Starts are followed by a wait for their end where the
 * order of the rows depends on it.
 */
#include "qiv/interact/interaction/processes_command.hpp"

#include <gtest/gtest.h>

#include "qiv/core/record.hpp"
#include "qiv/proc/proc_test_support.hpp"

namespace qiv::interact {
namespace {

using proc::testing::eventually;

// The prefix keeps an error apart from any reply, which prints as a JSON object.
std::string shown(const std::expected<Reply, std::string>& reply) {
  if (!reply) return "error " + reply.error();
  return print_json(rec::write_value(*reply));
}

TEST(ProcessesCommand, WithoutARegistry) {
  EXPECT_EQ(shown(processes_view(nullptr, "stop p1")),
            R"({"report":{"blocks":[{"type":"text","text":"This app does not let agents start processes.","tone":"muted"}]}})");
}

TEST(ProcessesCommand, ArgumentsChooseTheView) {
  proc::testing::Fixture fx;
  auto* registry = fx.registry.get();
  const std::string nothing =
      R"({"report":{"blocks":[{"type":"text","text":"Nothing runs. Agents ask before they start a process.","tone":"muted"}]}})";
  EXPECT_EQ(shown(processes_view(registry, "")), nothing);
  EXPECT_EQ(shown(processes_view(registry, "list whatever")), nothing);
  // Four ways to the same usage error: a stop without an id, an id with a second word, a tab that
  // does not separate words, and an unknown id.
  for (const char* usage : {"stop", "p1 tail", "p1\ttail", "nope"}) {
    EXPECT_EQ(shown(processes_view(registry, usage)), "error usage: /processes [stop <id> | <id>]") << usage;
  }
  EXPECT_EQ(shown(processes_view(registry, "stop p9")),
            R"({"report":{"blocks":[{"type":"text","text":"No process `p9`.","tone":"warning"}]}})");

  // 61 characters once its run of blanks is one.
  const std::string sixty_one = "echo   " + std::string(56, 'b');
  // Exactly 60 characters, 5 for `echo ` and 55 more, which is the longest command shown whole.
  const auto whole = fx.start("echo " + std::string(55, 'a'));
  // Each process has to end before the next starts, so that the order of the ended rows is
  // settled.
  ASSERT_TRUE(eventually([&] { return fx.ended(whole.id); }));
  const auto cut = fx.start(sixty_one, std::nullopt, std::nullopt, "web");
  ASSERT_TRUE(eventually([&] { return fx.ended(cut.id); }));
  const auto live = fx.start("sleep 600");
  const auto listed = processes_view(registry, "list");
  ASSERT_TRUE(listed);
  const auto& table = std::get<block::Table>(listed->report.blocks.at(0));
  ASSERT_EQ(table.rows.size(), 3U);
  EXPECT_EQ(table.columns.size(), 4U);
  // The live process comes first though it started last; the ended ones follow, the later one
  // before the earlier.
  EXPECT_EQ(table.rows[0].cells[0].text, live.id);
  EXPECT_EQ(table.rows[0].cells[0].tone, Tone::accent);
  EXPECT_EQ(table.rows[0].cells[2].text, "running");
  EXPECT_EQ(table.rows[0].command, "/processes stop " + live.id);
  // The command counts 5 + 56 = 61 characters once its blanks are one. It is cut to 59 and the
  // ellipsis makes 60.
  EXPECT_EQ(table.rows[1].cells[1].text, "echo " + std::string(54, 'b') + "\u2026");
  EXPECT_EQ(table.rows[1].cells[2].text, "ended, exit 0");
  EXPECT_EQ(table.rows[1].cells[2].tone, Tone::muted);
  EXPECT_EQ(table.rows[1].cells[3].text, fx.project.path().string() + "/web");
  EXPECT_FALSE(table.rows[1].command);
  EXPECT_EQ(table.rows[2].cells[1].text, "echo " + std::string(55, 'a'));  // 60 characters: whole

  const auto one = processes_view(registry, whole.id);
  ASSERT_TRUE(one);
  // The output keeps the newline that echo wrote.
  EXPECT_EQ(shown(one), R"({"report":{"blocks":[{"type":"heading","text":")" + whole.id + " echo " + std::string(55, 'a') +
                            R"("},{"type":"text","text":")" + std::string(55, 'a') + R"(\n"}]}})");
  EXPECT_EQ(shown(processes_view(registry, "stop " + live.id)),
            R"({"report":{"blocks":[{"type":"text","text":"Stopped )" + live.id + R"( `sleep 600`.","tone":"success"}]}})");
  EXPECT_EQ(fx.state_of(live.id), proc::State::stopped);
  // A stopped process can still be looked up, and since sleep prints nothing, the placeholder
  // stands in for its output.
  const auto quiet = processes_view(registry, live.id);
  EXPECT_NE(shown(quiet).find("(no output yet)"), std::string::npos);
}

// A key written into the command line stays scrubbed when the process is
// stopped, as it is in the list.
TEST(ProcessesCommand, StoppingSaysTheCommandScrubbed) {
  proc::testing::Fixture fx;
  const std::string key = std::string("sk-") + "proj-" + std::string(24, 'S');
  const auto live = fx.start("exec sleep 600 " + key);
  const std::string stopped = shown(processes_view(fx.registry.get(), "stop " + live.id));
  // Both checks are needed: the first alone would also pass if the command were missing from the
  // answer.
  EXPECT_EQ(stopped.find(key), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("`exec sleep 600 [redacted]`"), std::string::npos) << stopped;
}

}  // namespace
}  // namespace qiv::interact
