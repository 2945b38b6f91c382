// The readings, outcome form and model choice the agents tools share.
#include <gtest/gtest.h>

#include "qiv/orchestrate/agent_tools/tool_pieces.hpp"

namespace qiv::orchestrate {
namespace {

// Shows a choice as JSON with null for what was not asked, or the refusal after "error: ", so that
// one string comparison covers both outcomes.
std::string choice_of(std::string_view input) {
  auto read = model_reasoning_choice_read(Json::parse(input));
  if (!read) return "error: " + read.error().full_text();
  Json out = Json::object();
  out["model"] = read->model ? Json(*read->model) : Json(nullptr);
  out["reasoning"] = read->reasoning ? Json(*read->reasoning) : Json(nullptr);
  return out.dump();
}

// An absent key and a null one differ: the first is no choice, the second is refused. The case
// with a null model and a numeric reasoning also fixes the order, since the model's refusal must
// win.
TEST(AgentToolPieces, TheModelChoiceIsReadStrictly) {
  // The longest model that is accepted. The last two cases use it as it is and with one more "x",
  // 513 bytes, which is refused.
  const std::string long_model(512, 'm');
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {R"({})", R"({"model":null,"reasoning":null})"},
      {R"({"model":"a:b@high"})", R"({"model":"a:b@high","reasoning":null})"},
      {R"({"reasoning":"low"})", R"({"model":null,"reasoning":"low"})"},
      {R"({"model":null})", "error: model must be a non-empty string"},
      {R"({"model":""})", "error: model must be a non-empty string"},
      {R"({"model":" a:b"})", "error: model must be a non-empty string"},
      {R"({"model":3})", "error: model must be a non-empty string"},
      {R"({"model":["a"]})", "error: model must be a non-empty string"},
      {R"({"model":null,"reasoning":3})", "error: model must be a non-empty string"},
      {R"({"model":"a:b","reasoning":" low"})", "error: reasoning must be a non-empty string"},
      {R"({"model":"a:b@high","reasoning":"low"})", "error: choose reasoning separately or in model, not both"},
      {R"({"model":")" + long_model + R"("})", R"({"model":")" + long_model + R"(","reasoning":null})"},
      {R"({"model":")" + long_model + R"(x"})", "error: model must be a non-empty string"},
  };
  for (const auto& c : cases) EXPECT_EQ(choice_of(c.input), c.want) << c.input;
}

// Covers each way through the resolution: nothing asked, a model alone, both, and an effort alone
// with and without an inherited model. An effort replaces the part after "@" and leaves "a:b" as
// it was.
TEST(AgentToolPieces, TheChoiceResolvesToAModel) {
  using Opt = std::optional<std::string>;
  const struct {
    const char* what;
    ModelChoice choice;
    Opt inherited;
    std::string want;
  } cases[] = {
      {"nothing asked, nothing inherited", {}, std::nullopt, "none"},
      {"nothing asked", {}, "a:b@high", "a:b@high"},
      {"a model alone stays as written", {"a:b@high", std::nullopt}, "x:y", "a:b@high"},
      {"a model and an effort", {"a:b", "low"}, std::nullopt, "a:b@low"},
      {"an effort replaces the inherited one", {std::nullopt, "low"}, "a:b@high", "a:b@low"},
      {"an effort without a model", {std::nullopt, "low"}, std::nullopt, "error: choose a model before reasoning"},
      {"an effort in capitals", {"a:b", "Low"}, std::nullopt, "error: invalid reasoning effort"},
      {"an effort with an underscore", {"a:b", "extra_high"}, std::nullopt, "a:b@extra_high"},
  };
  for (const auto& c : cases) {
    auto got = resolve_model_choice(c.choice, c.inherited);
    // An empty result is a success and shows as "none", so it cannot be mixed up with a refusal.
    const std::string text = !got ? "error: " + got.error().full_text() : got->value_or("none");
    EXPECT_EQ(text, c.want) << c.what;
  }
}

// Wrong types are never an error here; each reading falls back to its empty value, or to waiting.
TEST(AgentToolPieces, ReadingsAreLenient) {
  // One input holds a wrong type for each reader: a number where a text is wanted, a text where a
  // list is wanted, and the text "false" for the flag.
  const Json input = Json::parse(R"({"to":"  bob \n","n":3,"list":["a",1,"b",null],"one":"a","wait":"false"})");
  EXPECT_EQ(input_text(input, "to"), "bob");
  EXPECT_EQ(input_text(input, "n"), "");
  EXPECT_EQ(input_text(input, "missing"), "");
  // An array that contains "to" has no key "to", so it reads as empty.
  EXPECT_EQ(input_text(Json::array({"to"}), "to"), "");
  EXPECT_EQ(input_strings(input, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(input_strings(input, "one").empty());
  EXPECT_TRUE(input_wait_flag(input)) << "the text false waits";
  EXPECT_TRUE(input_wait_flag(Json::object()));
  EXPECT_FALSE(input_wait_flag(Json::parse(R"({"wait":false})")));
  // Repeated prefixes all go, the number is skipped, and "art:" leaves an empty id in its place.
  EXPECT_EQ(artifact_ids_read(Json::parse(R"(["art:art:x","y",3,"art:"])")), (std::vector<std::string>{"x", "y", ""}));
  EXPECT_TRUE(artifact_ids_read(Json("art:x")).empty());
}

// Compares the dumped text, so the order of the keys and the nulls are fixed along with the
// values.
TEST(AgentToolPieces, TheOutcomeOfATask) {
  TaskRecord task;
  task.id = "t-1";
  task.owner = "bob";
  task.state = TaskState::queued;
  // A task that has not run still has every key, with an empty list and zero tokens.
  EXPECT_EQ(task_outcome_json(task).dump(),
            R"({"task":"t-1","agent":"bob","state":"queued","result":null,"error":null,"artifacts":[],"tokens":0})");
  task.state = TaskState::done;
  task.result = "42";
  // Two different amounts, so that 15 can only come from adding both: 10 and 5.
  task.usage.prompt_tokens = 10;
  task.usage.completion_tokens = 5;
  task.outputs = {ArtifactRef{"a1", "notes.md", "markdown"}};
  EXPECT_EQ(task_outcome_json(task).dump(),
            R"({"task":"t-1","agent":"bob","state":"done","result":"42","error":null,)"
            R"("artifacts":[{"id":"a1","name":"notes.md","kind":"markdown"}],"tokens":15})");
}

// The creator gets a value in each field that matters, so a field that is reset can be told from
// one that was empty from the start.
TEST(AgentToolPieces, AColleagueInheritsToolsAndBudgetButNoContacts) {
  AgentRecord creator;
  creator.spec.name = "ana";
  creator.spec.title = "Lead";
  creator.spec.tools = {"files.*"};
  creator.spec.delegates_to = {"*"};
  creator.spec.groups = {"g1"};
  creator.spec.allow_mutate = true;
  creator.spec.model = "a:b";
  creator.spec.budget.max_steps = 9;
  creator.spec.diagrams = true;
  // Tools, model and budget come from the creator, and its name becomes the parent. Title,
  // delegates, groups and the right to mutate do not pass on.
  auto spec = colleague_spec(creator, "bob", "reviews", "be brief", "");
  EXPECT_EQ(spec.name, "bob");
  EXPECT_EQ(spec.role, "reviews");
  EXPECT_EQ(spec.instructions, "be brief");
  EXPECT_EQ(spec.title, "");
  EXPECT_EQ(spec.tools, std::vector<std::string>{"files.*"});
  EXPECT_TRUE(spec.delegates_to.empty());
  EXPECT_TRUE(spec.groups.empty());
  EXPECT_FALSE(spec.allow_mutate);
  EXPECT_EQ(spec.parent, "ana");
  EXPECT_EQ(spec.model, "a:b");
  EXPECT_EQ(spec.budget.max_steps, 9u);
  // A drawing agent's colleague draws too.
  EXPECT_TRUE(spec.diagrams);
}

}  // namespace
}  // namespace qiv::orchestrate
