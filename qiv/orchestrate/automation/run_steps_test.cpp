/*
 * Checks how bindings turn into step input, and how steps are completed, approved and published
 * against a real store. The rendering tests work on a run built in memory, while the
 * StepTransactions tests admit a three-step run and read it back after each change. Refusals are
 * compared by their exact message, and mostly followed by a look at the store or the event feed to
 * show that nothing was left behind.
 */
#include "qiv/orchestrate/automation/run_steps.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "qiv/orchestrate/automation/run_test_support.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::RunRecord;

// One step of each kind, at indexes 0 to 2. The tests call the step functions directly, so the
// bindings written here are not what supplies the outputs and questions.
constexpr std::string_view kThreeSteps = R"([
    {"id":"s1","name":"Write","action":{"kind":"agent","target":{"kind":"general"},"prompt":"Write it"}},
    {"id":"s2","name":"Check","action":{"kind":"approval","title":"Go on?","inputs":[{"kind":"step","step":"s1","port":"files"}]}},
    {"id":"s3","name":"Finish","action":{"kind":"result","inputs":[{"kind":"step","step":"s1","port":"text"}]}}])";

Binding bound(std::string_view text) { return testing::parse_and_read<Binding>(text); }

// Built so that the edge cases meet: f-2 is both an input file and an output file of s1, one input
// is blank, and s2 exists but has no output.
RunRecord bindable_run() {
  RunRecord run;
  run.id = "ar-1";
  run.inputs = {{"topic", TextInput{"tea"}}, {"docs", FilesInput{{"f-1", "f-2"}}}, {"blank", TextInput{""}}};
  StepExecution done;
  done.id = "s1";
  done.phase = StepPhase::completed;
  done.output = Output{"written", {ArtifactRef{"f-2", "b.md", "text"}, ArtifactRef{"f-3", "c.md", "text"}}};
  StepExecution pending;
  pending.id = "s2";
  run.steps = {done, pending};
  return run;
}

// An empty error means the case must succeed. The failing cases cover a step that has not
// completed, s2, and one that is not in the run, s9; both get the same message.
TEST(RenderStepInput, BindingsInOrder) {
  const RunRecord run = bindable_run();
  struct Case {
    std::vector<std::string> bindings;
    std::string text;
    std::vector<std::string> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "", {}, ""},
      {{R"({"kind":"literal","text":"a"})", R"({"kind":"literal","text":""})", R"({"kind":"literal","text":"b"})"},
       "a\n\nb", {}, ""},
      {{R"({"kind":"input","name":"topic","port":"text"})", R"({"kind":"input","name":"blank","port":"text"})",
        R"({"kind":"input","name":"absent","port":"text"})"},
       "tea", {}, ""},
      // Files come once per id, whichever binding named them first.
      {{R"({"kind":"input","name":"docs","port":"files"})", R"({"kind":"step","step":"s1","port":"files"})",
        R"({"kind":"artifact","id":"f-1"})"},
       "", {"f-1", "f-2", "f-3"}, ""},
      {{R"({"kind":"step","step":"s1","port":"text"})", R"({"kind":"literal","text":"more"})"}, "written\n\nmore", {}, ""},
      {{R"({"kind":"step","step":"s2","port":"text"})"}, "", {}, "a bound step has no completed output"},
      {{R"({"kind":"step","step":"s9","port":"text"})"}, "", {}, "a bound step has no completed output"},
  };
  for (const auto& c : cases) {
    std::vector<Binding> bindings;
    for (const auto& b : c.bindings) bindings.push_back(bound(b));
    auto out = render_step_input(run, 1, bindings);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->text, c.text);
    std::vector<std::string> ids;
    for (const auto& f : out->files) ids.push_back(f.id);
    EXPECT_EQ(ids, c.files);
  }
}

// Tries each limit at its exact value and then one above it.
TEST(RenderStepInput, Limits) {
  const RunRecord run = bindable_run();
  const std::string text(kBoundTextLimit, 'x');
  EXPECT_TRUE(render_step_input(run, 1, {LiteralBinding{text}}));
  EXPECT_EQ(render_step_input(run, 1, {LiteralBinding{text + "x"}}).error().message,
            "the bound step input exceeds the execution limit");
  std::vector<Binding> files;
  for (std::size_t i = 0; i < kBoundFileLimit; ++i) files.push_back(ArtifactBinding{"f-" + std::to_string(i)});
  EXPECT_TRUE(render_step_input(run, 1, files));
  // A new id is needed to go over the limit: a repeated one would be dropped and the count would
  // stay at 128.
  files.push_back(ArtifactBinding{"f-last"});
  EXPECT_EQ(render_step_input(run, 1, files).error().message, "the bound step input exceeds the execution limit");
}

// Each test starts from a freshly admitted run, which this runtime must own by the end of SetUp,
// or complete_step and the other changes would be refused.
class StepTransactions : public testing::RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    id_ = admit(kThreeSteps);
    ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) {
      return settle_automation_turn_results_txn(tx, this_runtime(*orch_), id_, orch_->now_ms());
    }));
  }

  // The scope of a step can be passed as the project, which places the file where only that step's
  // scope holds it. The fixed name lets a test recognise a resolved reference.
  void put_artifact(std::string_view project, std::string id) {
    auto artifact = Artifact::make(std::move(id), "notes.md", artifact_kind::Text{}, 5, provenance::Ingested{"x"});
    ASSERT_TRUE(store::store_artifact_put(*store_, project, artifact));
  }

  // Copies the step into the fixture, so the returned reference outlives the run it was read from.
  // The next call overwrites it.
  const Step& definition(std::size_t i) { return definition_ = run(id_).revision.draft.steps[i]; }

  std::string id_;
  Step definition_;
};

TEST_F(StepTransactions, APublishedOutputFileIsCopiedIntoTheRunsProject) {
  const RunRecord before = run(id_);
  // The file starts out in the first step's scope only, so finding it in the project afterwards
  // shows that publish_step copied it.
  put_artifact(before.steps[0].scope, "f-own");
  ASSERT_TRUE(complete_step(*orch_, id_, 0, Output{"written", {ArtifactRef{"f-own", "notes.md", "text"}}}));
  ASSERT_TRUE(publish_step(*orch_, id_, 0));
  auto copied = store::store_guarded_txn(*store_, "p1", [](store::StoreTxn& tx) {
    return orch_store(store::store_tx_artifact_get(tx, "f-own"));
  });
  ASSERT_TRUE(copied && *copied);
  const auto published = turns(before.conversation);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].input, "Write it");  // no bound text: the prompt alone

  // A step's files resolve in the run's project and in earlier steps only.
  auto bound = resolve_bound_files(*orch_, run(id_), 1, {ArtifactBinding{"f-own"}});
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->files, (std::vector<ArtifactRef>{{"f-own", "notes.md", "text"}}));
  // The second step's own scope lies outside the search when resolving for index 1, which covers
  // the project and step 0.
  put_artifact(before.steps[1].scope, "f-later");
  EXPECT_EQ(resolve_bound_files(*orch_, run(id_), 1, {ArtifactBinding{"f-later"}}).error().message,
            "an explicitly bound file is unavailable");

  // Completing does not look files up, so an unknown id is accepted here and refused only on
  // publication.
  ASSERT_TRUE(complete_step(*orch_, id_, 1, Output{"", {ArtifactRef{"f-gone", "x", "text"}}}));
  EXPECT_EQ(publish_step(*orch_, id_, 1).error().message, "a public output file is unavailable");
  // The missing file stops the publication before the turn is written: there is no marker, and the
  // conversation keeps the single turn from the first step.
  EXPECT_FALSE(store::store_record_get(*store_, kPublicationKind, id_ + "/s2").value());
  EXPECT_EQ(turns(before.conversation).size(), 1u);
}

TEST_F(StepTransactions, AConversationAtItsTurnLimitRefusesThePublication) {
  const RunRecord before = run(id_);
  ASSERT_TRUE(complete_step(*orch_, id_, 0, Output{"written", {}}));
  ASSERT_TRUE(store::store_guarded_txn(*store_, "p1", [&](store::StoreTxn& tx) -> std::expected<void, OrchError> {
    // The count is written straight into the session record, since reaching 4294967295 by
    // publishing is out of the question.
    auto value = QIV_TRY(orch_store(store::store_tx_session_get_scoped(tx, before.conversation)));
    (*value)["turn_count"] = std::numeric_limits<std::uint32_t>::max();
    return orch_store(store::store_tx_session_update(tx, before.conversation, *value));
  }));
  EXPECT_EQ(publish_step(*orch_, id_, 0).error().message, "the conversation turn limit was reached");
  // Without a marker the step still counts as unpublished, so a later call would try again.
  EXPECT_FALSE(store::store_record_get(*store_, kPublicationKind, id_ + "/s1").value());
}

TEST_F(StepTransactions, ApprovalAskedOnceAndAcceptedOnlyWithTheValuesShown) {
  auto feed = orch_->events().subscribe();
  const Output shown{"Draft", {}};
  ASSERT_TRUE(ask_step_approval(*orch_, id_, 1, definition(1), shown));
  const RunQuestion asked = *run(id_).steps[1].question;
  // Asks again with different values; the id and digest must stay those of the first question.
  ASSERT_TRUE(ask_step_approval(*orch_, id_, 1, definition(1), Output{"Other", {}}));
  EXPECT_EQ(run(id_).steps[1].question->id, asked.id);
  EXPECT_EQ(run(id_).steps[1].question->digest, asked.digest);
  // Both calls send an event, although the second keeps the question. Draining also empties the
  // feed, so the later check sees only what follows.
  EXPECT_EQ(testing::drain(feed).size(), 2u);

  // Changes the stored detail behind the question's back while its digest stays, so the digest
  // computed on acceptance no longer matches.
  change(id_, [](RunRecord& r) { r.steps[1].question->detail = "Altered"; });
  EXPECT_EQ(accept_approved_step(*orch_, id_, 1, definition(1)).error().message, "the approved values changed");
  EXPECT_EQ(run(id_).steps[1].phase, StepPhase::waiting_approval);
  EXPECT_TRUE(testing::drain(feed).empty());
  // Putting the original text back makes the digest match again, which shows that the refusal left
  // the question usable.
  change(id_, [](RunRecord& r) { r.steps[1].question->detail = "Draft"; });
  ASSERT_TRUE(accept_approved_step(*orch_, id_, 1, definition(1)));
  const RunRecord accepted = run(id_);
  EXPECT_EQ(accepted.steps[1].phase, StepPhase::completed);
  EXPECT_EQ(accepted.steps[1].output, shown);
  EXPECT_EQ(accepted.phase, RunPhase::running);

  ASSERT_TRUE(complete_step(*orch_, id_, 2, Output{"final", {}}));
  EXPECT_EQ(run(id_).output.text, "final");
  // Index 3 is one past the last of the three steps.
  EXPECT_EQ(complete_step(*orch_, id_, 3, Output{}).error().message, "the automation execution is unavailable");
  // Index 2 is valid, so the refusal that follows can only come from the missing owner.
  change(id_, [](RunRecord& r) { r.owner.reset(); });
  EXPECT_EQ(complete_step(*orch_, id_, 2, Output{}).error().message, "another runtime owns this execution");
}

}  // namespace
}  // namespace qiv::orchestrate
