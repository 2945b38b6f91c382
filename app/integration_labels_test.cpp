/*
 * Checks the label texts through interact::Labels with IntegrationLabels as its single provider,
 * so the tests follow the path of a caller rather than calling the class directly. Two tables hold
 * the expectations: one for running and approval texts, one for closing phrases. A nullopt in a
 * row means that no text may come back.
 */
#include "app/integration_labels.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace qiv::app {
namespace {

// Builds the wrapper around one provider, so a text found in these tests has no other provider to
// come from.
interact::Labels labels() { return interact::Labels({std::make_shared<IntegrationLabels>()}); }

// Only the action is filled in, because approval_label reads nothing else from the request.
runtime::ApprovalRequest request(std::string action) {
  runtime::ApprovalRequest r;
  r.action = std::move(action);
  return r;
}

using Text = std::optional<std::string>;

// Each action is asked for both texts, since the two tables are separate and could drift apart.
// meshy.status is the row with a running label and no approval text.
TEST(IntegrationLabels, RunningLabelsAndApprovalTexts) {
  struct Row {
    const char* action;
    Text running;
    Text approval;
  };
  const Row rows[] = {
      {"cad.prepare", "Setting up CAD",
       "Set up CAD on the project's computer: about 350 MB download, up to 3 GB disk. First setup can take several "
       "minutes."},
      {"cad.build", "Building model", "Create a model in this project. Keep previous models"},
      {"cad.draw", "Drawing architectural sheets",
       "Create architectural PDF sheets in this project. Keep previous drawings"},
      {"cad.remove", "Removing CAD setup", "Remove CAD setup. Keep all models and source files"},
      {"games.prepare", "Setting up Godot", "Set up Godot on this computer. About 170 MB download and 400 MB disk"},
      {"games.build", "Building game", "Build a new game revision in this project. Keep earlier games"},
      {"games.remove", "Removing Godot setup", "Remove Godot setup. Keep all games and source files"},
      {"meshy.submit", "Creating 3D asset",
       "Create a 3D asset with Meshy. Send these parameters to Meshy and spend credits on the connected account"},
      {"meshy.status", "Checking 3D asset", std::nullopt},
      {"meshy.download", "Saving 3D asset", "Save this Meshy asset in the project"},
      // Matched exactly: no case folding, no prefixes.
      {"cad.Build", std::nullopt, std::nullopt},
      {"games.play", std::nullopt, std::nullopt},
      {"files.read", std::nullopt, std::nullopt},
  };
  const auto l = labels();
  // The trace names the action in a failure, which the compared texts alone would not show.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    EXPECT_EQ(l.activity_line(row.action, Json::object()), row.running);
    EXPECT_EQ(l.approval_label(request(row.action)), row.approval);
  }
}

// Covers the fixed phrases and the rewriting of delegation results. The cad.export row shows the
// general cad rule at work, while games and meshy actions have no closing phrase whether they
// succeed or fail.
TEST(IntegrationLabels, OutcomePhrases) {
  struct Row {
    const char* action;
    bool ok;
    const char* result;
    Text phrase;
  };
  // The delegation rows walk through the parser's edges. A carriage return before the line break
  // is dropped, and runs of blanks or tabs count as one separator. An empty first line gives
  // nothing, even when a valid line follows it. "task 7" fails for want of the "t-" prefix, and
  // "writer done task" for having three words. With ok false the same valid text gives the fixed
  // phrase, since the output is then ignored.
  const Row rows[] = {
      {"cad.prepare", true, "", "CAD is ready"},
      {"cad.prepare", false, "", "CAD setup did not finish"},
      {"cad.draw", true, "", "Drawings are ready"},
      {"cad.draw", false, "", "Drawings unchanged"},
      {"cad.remove", true, "", "CAD setup removed"},
      {"cad.remove", false, "", "CAD setup was not removed"},
      {"cad.build", true, "", "Model is ready"},
      {"cad.build", false, "", "Model unchanged"},
      {"cad.export", true, "", "Model is ready"},
      {"games.build", true, "", std::nullopt},
      {"meshy.submit", false, "", std::nullopt},
      {"agents.delegate", true, "writer done task t-7 intro: two paragraphs", "writer finished intro: two paragraphs"},
      {"agents.delegate", true, "writer running task t-7", "writer is working on it"},
      {"agents.delegate", true, "writer queued task t-7\r\nsecond line", "writer has it"},
      {"agents.delegate", true, "writer pending task t-7", "writer has it"},
      {"agents.delegate", true, "writer waiting task t-7", "writer is waiting"},
      {"agents.delegate", true, "writer failed task t-7", "writer could not finish"},
      {"agents.delegate", true, "writer cancelled task t-7", "writer stopped"},
      {"agents.delegate", true, "writer paused task t-7", "writer paused"},
      {"agents.delegate", true, "writer  done\ttask t-7   the   intro", "writer finished the intro"},
      {"agents.delegate", true, "writer done task 7", std::nullopt},
      {"agents.delegate", true, "writer done job t-7", std::nullopt},
      {"agents.delegate", true, "writer done task", std::nullopt},
      {"agents.delegate", true, "", std::nullopt},
      {"agents.delegate", true, "\nwriter done task t-7", std::nullopt},
      {"agents.delegate", false, "writer done task t-7", "Not done this way; trying another"},
      {"agents.delegate", false, "", "Not done this way; trying another"},
  };
  const auto l = labels();
  for (const auto& row : rows) {
    // The output is part of the trace because many rows share the action agents.delegate.
    SCOPED_TRACE(std::string(row.action) + " " + row.result);
    EXPECT_EQ(l.result_summary(row.action, row.ok, row.result), row.phrase);
  }
}

}  // namespace
}  // namespace qiv::app
