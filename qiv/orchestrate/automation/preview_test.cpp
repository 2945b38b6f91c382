/*
 * Checks the preview of a draft and the conversion of an old schedule into one, both at a fixed
 * time so that moments and labels do not depend on the clock. The preview tests vary the trigger
 * and the allowed actions of one JSON draft. The conversion tests store a schedule, project it and
 * inspect the draft or the refusal text.
 */
#include "qiv/orchestrate/automation/preview.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/schedule.hpp"
#include "qiv/orchestrate/records/stored_record.hpp"
#include "qiv/orchestrate/state/state_test_support.hpp"
#include "qiv/store/guarded_txn.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

constexpr std::uint64_t kPreviewNow = 1'700'000'000'000;  // 2023-11-14 22:13:20 UTC

// Only the trigger and the allowed actions vary. Doubled braces are fmt's escape for literal ones;
// the single pairs take the two arguments.
Draft draft_with(std::string_view trigger, std::string_view actions = "[]") {
  return testing::parse_and_read<Draft>(fmt::format(
      R"({{"name":"Daily report","trigger":{},"inputs":[],
      "steps":[{{"id":"s1","name":"Write","action":{{"kind":"agent","target":{{"kind":"general"}},"prompt":"go","inputs":[]}}}}],
      "authority":{{"actions":{},"max_calls":10,"max_mutations":1}}}})",
      trigger, actions));
}

// One allowed action in JSON, alike but for its name, so that two of them differ in nothing else
// when their order is tested.
std::string allowed_text(std::string_view action) {
  return fmt::format(R"({{"action":"{}","inputs":{{}},"unattended":false,"per_run":1,"quota":{{"count":1,"window_ms":1000}}}})",
                     action);
}

TEST(AutomationPreview, ListsTheComingOccurrencesOfItsTrigger) {
  struct Case {
    std::string_view trigger;
    std::size_t occurrences;
  };
  // Covers a repeating schedule, which fills the list, one that fires once, and two triggers that
  // have no time of their own.
  const Case cases[] = {
      {R"({"kind":"schedule","when":{"at":"09:00","tz":"UTC"}})", 3},
      {R"({"kind":"schedule","when":{"at":"09:00","tz":"UTC","once":true}})", 1},
      {R"({"kind":"manual"})", 0},
      {R"({"kind":"webhook"})", 0},
  };
  for (const auto& c : cases) {
    auto preview = preview_automation(draft_with(c.trigger), kPreviewNow);
    ASSERT_TRUE(preview) << preview.error().message;
    ASSERT_EQ(preview->next.size(), c.occurrences) << c.trigger;
    // Starting from now and moving along makes each moment strictly later than the one before,
    // which also rules out a moment repeated.
    std::uint64_t after = kPreviewNow;
    for (const auto& at : preview->next) {
      EXPECT_GT(at.at_ms, after);
      EXPECT_FALSE(at.label.empty());
      after = at.at_ms;
    }
  }
  // A daily schedule fires a day apart, first the next morning.
  auto daily = preview_automation(draft_with(cases[0].trigger), kPreviewNow);
  // From 22:13:20 it is 6,400 s to midnight and 32,400 s more to 09:00, so 38,800 s after the
  // preview time.
  EXPECT_EQ(daily->next[0].at_ms, 1'700'038'800'000u);  // 2023-11-15 09:00 UTC
  EXPECT_EQ(daily->next[1].at_ms - daily->next[0].at_ms, 86'400'000u);
  const Json written = rec::write_value(*daily);
  // Exactly two members, the time and its label, are written for an occurrence.
  EXPECT_EQ(written["next"][0].size(), 2u);
  EXPECT_TRUE(written["next"][0].contains("label"));
}

TEST(AutomationPreview, ItsDigestIsOfTheNormalisedDraft) {
  // The same two actions are given in opposite orders; normalising has to bring them to one order
  // for the digests to agree.
  const auto one = preview_automation(draft_with(R"({"kind":"manual"})", "[" + allowed_text("b") + "," + allowed_text("a") + "]"), kPreviewNow);
  const auto two = preview_automation(draft_with(R"({"kind":"manual"})", "[" + allowed_text("a") + "," + allowed_text("b") + "]"), kPreviewNow);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->digest, two->digest);
  const auto normal = draft_with(R"({"kind":"manual"})", "[" + allowed_text("a") + "," + allowed_text("b") + "]");
  // This draft is written without validation, so the match also shows that a-then-b is already the
  // normal order and that the digest is taken over the written text.
  EXPECT_EQ(one->digest, "v1:" + testing::b3sum_of(rec::write_text(normal)));

  // Validation refuses this interval, so the caller gets an error and no digest.
  auto refused = preview_automation(draft_with(R"({"kind":"schedule","when":{"every_minutes":4}})"), kPreviewNow);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
}

class LegacyProjectionOf : public testing::OrchFixture {
 protected:
  void SetUp() override {
    OrchFixture::SetUp();
    ASSERT_TRUE(store::store_project_put(*store_, testing::project_named("p1")));
  }

  // Stores a daily schedule for the agent "writer" and returns it, so a test can change a field
  // and store it again under the same id. Version 4 differs from the projection's default of 0, so
  // a version that was not carried over is noticed.
  ScheduleRecord schedule(std::string objective, std::string context = {}, std::vector<std::string> artifacts = {}) {
    TaskSpec task;
    task.objective = std::move(objective);
    task.context = std::move(context);
    task.artifacts = std::move(artifacts);
    When when;
    when.at = "09:00";
    when.tz = "UTC";
    auto made = ScheduleRecord::create("p1", "writer", std::move(task), when, kPreviewNow);
    made.version = 4;
    put(made);
    return made;
  }

  // Writes the record directly, without the checks a normal save might make, so tests can set up
  // states such as a missing conversation.
  void put(const ScheduleRecord& record) {
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return orch_store(store::store_tx_record_upsert(tx, kScheduleKind, record.id, record.write_json()));
    }));
  }

  void put_artifact(std::string id) {
    auto artifact = Artifact::make(std::move(id), "notes.md", artifact_kind::Text{}, 5, provenance::Ingested{"x"});
    ASSERT_TRUE(store::store_artifact_put(*store_, "p1", artifact));
  }

  std::expected<LegacyProjection, OrchError> project(std::string_view id) {
    return legacy_projection(*store_, "p1", id, kPreviewNow);
  }

  std::string refusal(std::string_view id) {
    auto projected = project(id);
    return projected ? "ok" : projected.error().message;
  }
};

TEST_F(LegacyProjectionOf, AScheduleBecomesAWorkAndAResultStep) {
  // One character over the 200 kept for a name: the name is cut and ends in an ellipsis, while the
  // prompt keeps all 201.
  const std::string objective(201, 'x');
  const auto s = schedule(objective, "see the notes");
  auto projected = project(s.id);
  ASSERT_TRUE(projected) << projected.error().message;
  EXPECT_EQ(projected->schedule, s.id);
  EXPECT_EQ(projected->version, 4u);
  EXPECT_EQ(projected->policies.schedule, s.id);
  const Draft& draft = projected->draft;
  EXPECT_EQ(draft.name, std::string(200, 'x') + "…");
  ASSERT_EQ(draft.steps.size(), 2u);
  EXPECT_EQ(draft.steps[0].id, "legacy-work");
  EXPECT_EQ(draft.steps[0].name, "Work");
  const auto& work = std::get<AgentAction>(draft.steps[0].action);
  EXPECT_EQ(work.prompt, objective);
  EXPECT_EQ(std::get<AgentTarget>(work.target).name, "writer");
  // The schedule has a context and no files, so the context is the one input of the work step.
  ASSERT_EQ(work.inputs.size(), 1u);
  EXPECT_EQ(std::get<LiteralBinding>(work.inputs[0]).text, "see the notes");
  EXPECT_EQ(draft.steps[1].name, "Result");
  // The result step takes two inputs from the work step, its text and its files.
  EXPECT_EQ(std::get<ResultAction>(draft.steps[1].action).inputs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ScheduleTrigger>(draft.trigger));
  EXPECT_EQ(draft.authority.max_calls, 256u);
  EXPECT_EQ(draft.authority.max_mutations, 32u);
  EXPECT_TRUE(rec::write_value(*projected).contains("draft"));
}

TEST_F(LegacyProjectionOf, MentionedFilesAreBoundOnce) {
  // A full id of 64 characters, which the task refers to by its first eight.
  const std::string id = "1234abcd" + std::string(56, '0');
  put_artifact(id);
  // The file is named three times, twice in the text and once in the list, and must still be bound
  // once, by its full id.
  const auto s = schedule("use art:1234abcd and art:1234abcd again", {}, {"1234abcd"});
  auto projected = project(s.id);
  ASSERT_TRUE(projected) << projected.error().message;
  const auto& inputs = std::get<AgentAction>(projected->draft.steps[0].action).inputs;
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(std::get<ArtifactBinding>(inputs[0]).id, id);

  const auto missing = schedule("use art:9999abcd");
  EXPECT_EQ(refusal(missing.id), "the input file art:9999abcd is unavailable in this project");
  std::string many;
  // Gives 33 different references, 10000000 to 10000020 in hexadecimal, one over the limit. None
  // is stored, so the message also shows that the count is checked before any file is looked up.
  for (int i = 0; i < 33; ++i) many += fmt::format("art:{:08x} ", 0x10000000 + i);
  EXPECT_EQ(refusal(schedule(many).id), "pass at most 32 files in one message");
}

// After the unknown id, each case stores an acceptable schedule again with one field changed, so
// that field alone accounts for the refusal.
TEST_F(LegacyProjectionOf, WhatCannotBeAdoptedIsRefused) {
  EXPECT_EQ(refusal("s-missing"), "the schedule is unavailable");
  auto owned = schedule("owned");
  owned.target = "a-1";
  put(owned);
  EXPECT_EQ(refusal(owned.id), "this schedule already runs an automation");
  auto grouped = schedule("grouped");
  grouped.task.item = "w-1";
  put(grouped);
  EXPECT_EQ(refusal(grouped.id), "this schedule shares a board item; use its existing controls to preserve that grouping");
  auto reporting = schedule("reporting");
  reporting.task.report_to = "c-missing";
  put(reporting);
  EXPECT_EQ(refusal(reporting.id), "the result conversation is unavailable in this project");
}

}  // namespace
}  // namespace qiv::orchestrate
