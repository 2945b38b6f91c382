// The task, agent, budget and run-reference inputs the resource arms hand to
// the record readers: what each accepts, its defaults and its refusals.
#include <gtest/gtest.h>

#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/work.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using orchestrate::AgentSpec;
using orchestrate::Budget;
using orchestrate::RuleBinding;
using orchestrate::TaskSpec;
using orchestrate::WorkRunRef;
using testing::json;

// "ok <compact record>" or the reader's text.
template <typename T>
std::string read_as(std::string_view text) {
  // The text is parsed before the reader sees it, so each row must hold valid JSON; the refusals
  // compared are about shape and value, not syntax.
  auto read = rec::read<T>(json(text));
  if (!read) return read.error().message;
  // Writing the record back makes the defaults visible: a Budget read from `{}` comes back with
  // five null members.
  return "ok " + print_json(rec::write_value(*read));
}

TEST(ResourceInputsTest, TheReadersKeepTheirDefaultsAndWording) {
  // The full written form of a budget with nothing set. Unset members are written as null, not
  // left out, and their order matters because the text is compared.
  const std::string unset_budget =
      R"({"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null})";
  // Records are read from an object or from an array of their fields in order, so `["go"]` is a
  // task with objective "go". For a short array, the length in the refusal need not be the array's
  // own: the one-element rule binding is refused with 2. A null budget passes for a task but not
  // for an agent. Counts are not converted: 4294967295 fits in 32 bits, 4294967296 is refused
  // rather than wrapped, and 1.0 is refused although it is whole.
  const struct {
    std::string name;
    std::function<std::string(std::string_view)> reader;
    std::string input;
    std::string outcome;  // a prefix of the written record, or the whole refusal
  } cases[] = {
      {"task from its objective", read_as<TaskSpec>, R"({"objective":"go"})", R"(ok {"objective":"go","context":"")"},
      {"task without objective", read_as<TaskSpec>, R"({})", "missing field `objective`"},
      {"task null", read_as<TaskSpec>, "null", "invalid type: null, expected struct TaskSpec"},
      {"task null budget", read_as<TaskSpec>, R"({"objective":"go","budget":null})", R"(ok {"objective":"go")"},
      {"task empty array", read_as<TaskSpec>, "[]", "invalid length 0, expected struct TaskSpec with 16 elements"},
      {"task one-element array", read_as<TaskSpec>, R"(["go"])", R"(ok {"objective":"go","context":"")"},
      {"task 17 elements", read_as<TaskSpec>,
       R"(["go","",[],[],null,null,null,[],null,null,null,null,false,false,false,[],1])",
       "invalid length 17, expected fewer elements in array"},
      {"unknown member ignored", read_as<TaskSpec>, R"({"objective":"go","nope":{"max_steps":-1.5}})", ""},
      {"rules as an object", read_as<TaskSpec>, R"({"objective":"go","rules":{}})",
       "invalid type: map, expected a sequence"},
      {"rule binding short", read_as<RuleBinding>, R"(["r"])",
       "invalid length 2, expected struct RuleBinding with 3 elements"},
      {"agent from its name", read_as<AgentSpec>, R"({"name":"a"})", R"(ok {"name":"a")"},
      {"agent null budget", read_as<AgentSpec>, R"({"name":"a","budget":null})",
       "invalid type: null, expected struct Budget"},
      {"agent empty array", read_as<AgentSpec>, "[]", "invalid length 0, expected struct AgentSpec with 19 elements"},
      {"budget empty", read_as<Budget>, "{}", "ok " + unset_budget},
      {"calls at 32-bit max", read_as<Budget>, R"({"max_model_calls":4294967295})",
       R"(ok {"max_steps":null,"max_tokens":null,"max_model_calls":4294967295,)"},
      {"calls above 32 bits", read_as<Budget>, R"({"max_model_calls":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"steps zero", read_as<Budget>, R"({"max_steps":0})", R"(ok {"max_steps":0,)"},
      {"steps negative", read_as<Budget>, R"({"max_steps":-1})", "invalid value: integer `-1`, expected usize"},
      {"steps with a fraction", read_as<Budget>, R"({"max_steps":1.0})",
       "invalid type: floating point `1.0`, expected usize"},
      {"run kind capitalised", read_as<WorkRunRef>, R"({"kind":"Task","task":"t"})",
       "unknown variant `Task`, expected one of `automation`, `task`, `general`"},
  };
  for (const auto& c : cases) {
    const std::string got = c.reader(c.input);
    // An empty outcome asks only that the read succeeds. The row with the unknown member uses it:
    // the bad `max_steps` inside `nope` must not be read as a budget.
    if (c.outcome.empty()) {
      EXPECT_TRUE(got.starts_with("ok ")) << c.name << ": " << got;
    } else if (c.outcome.starts_with("ok ")) {
      // Compared as a prefix, so a row names only the leading fields it cares about and the later
      // ones stay free.
      EXPECT_TRUE(got.starts_with(c.outcome)) << c.name << ": " << got;
    } else {
      // Refusals are compared whole, as their exact wording is part of what is kept.
      EXPECT_EQ(got, c.outcome) << c.name;
    }
  }
}

TEST(ResourceInputsTest, ADecisionIsItsNameOrAnObjectOfItsNameAlone) {
  using runtime::ApprovalDecision;
  // Both accepted spellings are written back as the plain name. In the object form the single key
  // is the decision and its value must be null: `true` fails on the value, while no key or two
  // keys fail on the count. Names match exactly, so neither capitals nor the shortened "allow" are
  // taken.
  const struct {
    std::string input;
    std::string outcome;
  } cases[] = {
      {R"("allow_always")", R"(ok "allow_always")"},
      {R"({"allow_always":null})", R"(ok "allow_always")"},
      {R"("deny")", R"(ok "deny")"},
      {R"("ALLOW_ALWAYS")",
       "unknown variant `ALLOW_ALWAYS`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`"},
      {R"("allow")", "unknown variant `allow`, expected one of `allow_once`, `allow_session`, `allow_always`, `deny`"},
      {R"({"allow_once":true})", "invalid type: boolean `true`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"deny":null,"allow_once":null})", "invalid value: map, expected map with a single key"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
  };
  // Equality, unlike the prefix match in the table above, because a decision's whole written form
  // is one short name.
  for (const auto& c : cases) EXPECT_EQ(read_as<ApprovalDecision>(c.input), c.outcome) << c.input;
}

TEST(ResourceInputsTest, DefaultsCallersRelyOn) {
  auto task = rec::read<TaskSpec>(json(R"({"objective":"go"})"));
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->budget);
  // None of these six may be set by default. They share one expectation, so a failure does not say
  // which one was.
  EXPECT_FALSE(task->max_attempts || task->retry_delay_ms || task->item || task->report_to || task->work ||
               task->thread);
  EXPECT_FALSE(task->reply || task->group_turn || task->person);
  // `{}` gives a budget that is present and equal to the default, while leaving the member out
  // gives none. A caller can therefore tell "not given" from "given without limits".
  auto with_budget = rec::read<TaskSpec>(json(R"({"objective":"go","budget":{}})"));
  ASSERT_TRUE(with_budget);
  EXPECT_EQ(with_budget->budget, Budget{});

  auto agent = rec::read<AgentSpec>(json(R"({"name":"a"})"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->tools, std::vector<std::string>{"*"});
  // An agent's budget is a plain value, not an optional one as in a task, so leaving it out gives
  // the default Budget.
  EXPECT_EQ(agent->budget, Budget{});
  // The "*" default fills in only for a missing member. An explicit empty list stays empty; if it
  // were replaced too, an agent declared without tools would get "*".
  auto no_tools = rec::read<AgentSpec>(json(R"({"name":"a","tools":[]})"));
  ASSERT_TRUE(no_tools);
  EXPECT_TRUE(no_tools->tools.empty());
}

}  // namespace
}  // namespace qiv::ui
