#include "qiv/ui/resources/automation_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

// The record's compact text (layouts hold floats, so writing can fail).
template <typename T>
std::string compact(const T& value) {
  auto written = rec::try_write_value(value);
  return written ? print_json(*written) : "unwritable";
}

// Records every call with what it was handed, compactly written.
class RecordingAutomations final : public AutomationOperations {
 public:
  std::vector<std::string> calls;

  std::expected<Json, std::string> list(orchestrate::Orchestrator&, std::optional<std::string> cursor,
                                        std::optional<std::uint32_t> limit) override {
    return note("list " + cursor.value_or("none") + " " + (limit ? std::to_string(*limit) : "none"));
  }
  std::expected<Json, std::string> history(orchestrate::Orchestrator&, std::string automation,
                                           std::optional<std::string> cursor,
                                           std::optional<std::uint32_t> limit) override {
    return note("history \"" + automation + "\" " + cursor.value_or("none") + " " +
                (limit ? std::to_string(*limit) : "none"));
  }
  std::expected<Json, std::string> get(orchestrate::Orchestrator&, std::optional<std::string> legacy,
                                       std::string automation) override {
    return note("get " + legacy.value_or("none") + " \"" + automation + "\"");
  }
  std::expected<Json, std::string> preview(orchestrate::Orchestrator&, orchestrate::Draft draft, const Json&) override {
    return note("preview " + compact((draft)));
  }
  std::expected<Json, std::string> validate(orchestrate::Orchestrator&, orchestrate::Draft draft, const Json&) override {
    return note("validate " + compact((draft)));
  }
  std::expected<Json, std::string> save(orchestrate::Orchestrator&, orchestrate::Draft draft,
                                        std::optional<LegacyAdoption> legacy, const Json&) override {
    return note("save " + draft.name + " " + (legacy ? compact((*legacy)) : "none"));
  }
  std::expected<Json, std::string> layout(orchestrate::Orchestrator&, std::string automation, std::uint64_t expected,
                                          orchestrate::Layout layout) override {
    return note("layout \"" + automation + "\" " + std::to_string(expected) + " " +
                compact((layout)));
  }
  std::expected<Json, std::string> start(orchestrate::Orchestrator&, ResourceOperationKind kind,
                                         orchestrate::ManualStart start, std::stop_token) override {
    return note(std::string(operation_name(kind)) + " " + compact((start)));
  }
  std::expected<Json, std::string> activation(orchestrate::Orchestrator&, ResourceOperationKind kind,
                                              const Json& input, std::stop_token) override {
    return note(std::string(operation_name(kind)) + " " + input.dump());
  }
  std::expected<Json, std::string> cancel_start(orchestrate::Orchestrator&, std::string automation,
                                                std::uint64_t expected, std::string request,
                                                InputValues inputs) override {
    return note("cancel \"" + automation + "\" " + std::to_string(expected) + " \"" + request + "\" " +
                compact(inputs));
  }
  std::expected<Json, std::string> preview_inputs(orchestrate::Orchestrator&, std::string automation,
                                                  std::uint64_t expected, InputValues inputs) override {
    return note("preview_inputs \"" + automation + "\" " + std::to_string(expected) + " " +
                std::to_string(inputs.size()));
  }
  std::expected<Json, std::string> settle(orchestrate::Orchestrator&, std::string run) override {
    return note("settle \"" + run + "\"");
  }
  std::expected<Json, std::string> execution(orchestrate::Orchestrator&, std::string run) override {
    return note("execution \"" + run + "\"");
  }

 private:
  std::expected<Json, std::string> note(std::string call) {
    calls.push_back(std::move(call));
    return Json::object();
  }
};

class AutomationArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
    host->resources().automations = automations;
  }

  // The call the double saw, or the refusal.
  std::string through(K kind, std::string_view input) {
    const std::size_t before = automations->calls.size();
    auto answer = run(ref(ResourceKind::project), kind, json(input));
    if (!answer) {
      EXPECT_EQ(automations->calls.size(), before) << "called after a refusal: " << input;
      return answer.error().full_text();
    }
    return automations->calls.size() == before + 1 ? automations->calls.back() : "no call";
  }

  std::shared_ptr<RecordingAutomations> automations = std::make_shared<RecordingAutomations>();
};

constexpr std::string_view kSteps = R"([{"id":"s1","name":"Sum","action":{"kind":"result","inputs":[]}}])";
const std::string kDefaultAuthority = R"("authority":{"actions":[],"max_calls":256,"max_mutations":32})";

std::string with_steps(std::string_view text) {
  std::string out(text);
  for (std::size_t at; (at = out.find("STEPS")) != std::string::npos;) out.replace(at, 5, kSteps);
  return out;
}

TEST_F(AutomationArmsTest, DraftsAreReadWholeBeforeTheOrchestratorIsAsked) {
  const struct {
    K kind;
    std::string input;
    std::string outcome;
  } cases[] = {
      {K::automation_preview, "{}", "invalid type: null, expected struct Draft"},
      {K::automation_validate, R"({"draft":7})", "invalid type: integer `7`, expected struct Draft"},
      {K::automation_preview, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS}})",
       R"(preview {"name":"n","trigger":{"kind":"manual"},"inputs":[],"steps":)" + std::string(kSteps) + "," +
           kDefaultAuthority + "}"},
      {K::automation_preview, R"({"draft":{"trigger":{"kind":"manual"}}})", "missing field `name`"},
      {K::automation_preview, R"({"draft":{"name":"n","steps":{},"description":"x","trigger":{"kind":"manual"}}})",
       "invalid type: map, expected a sequence"},
      {K::automation_preview, R"({"draft":{"name":"n","description":"x","steps":{},"trigger":{"kind":"manual"}}})",
       "unknown field `description`, expected one of `name`, `trigger`, `inputs`, `steps`, `authority`"},
      {K::automation_preview, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS,"authority":null}})",
       "invalid type: null, expected struct Authority"},
      {K::automation_preview,
       R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS,"authority":{"max_calls":4294967296}}})",
       "invalid value: integer `4294967296`, expected u32"},
      {K::automation_preview,
       R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS,"authority":{"limit":1}}})",
       "unknown field `limit`, expected one of `actions`, `max_calls`, `max_mutations`"},
      {K::automation_preview, R"({"draft":{"name":"n","trigger":{"kind":"Manual"},"steps":STEPS}})",
       "unknown variant `Manual`, expected one of `manual`, `schedule`, `webhook`"},
      {K::automation_preview, R"({"draft":{"name":"n","trigger":{"kind":"schedule"},"steps":STEPS}})",
       "missing field `when`"},
      {K::automation_preview, R"({"draft":{"name":"n","trigger":{"when":{}},"steps":STEPS}})", "missing field `kind`"},
      {K::automation_preview, R"({"draft":{"name":"n","trigger":{"kind":"schedule","when":{},"note":1},"steps":STEPS}})",
       "unknown field `note`, expected `when`"},
      {K::automation_preview, R"({"draft":["n",{"kind":"manual"}]})",
       "invalid length 3, expected struct Draft with 5 elements"},
      {K::automation_validate, R"({"draft":["n",{"kind":"webhook","x":1},[],STEPS]})",
       R"(validate {"name":"n","trigger":{"kind":"webhook"},"inputs":[],"steps":)" + std::string(kSteps) + "," +
           kDefaultAuthority + "}"},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":null})",
       "save n none"},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":{"schedule":"s","expected":4}})",
       R"(save n {"schedule":"s","expected":4,"config":null})"},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":["s"]})",
       "invalid length 1, expected struct LegacyAdoption with 3 elements"},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":{"schedule":"s","expected":1,"name":"x"}})",
       "unknown field `name`, expected one of `schedule`, `expected`, `config`"},
      {K::automation_save, R"({"draft":{},"legacy":7})", "missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(through(c.kind, with_steps(c.input)), c.outcome) << c.input;
}

TEST_F(AutomationArmsTest, LayoutsAndStartsAreReadWhole) {
  const struct {
    K kind;
    std::string input;
    std::string outcome;
  } cases[] = {
      {K::automation_layout, "{}", "invalid type: null, expected struct Layout"},
      {K::automation_layout, R"({"layout":{"version":2,"positions":{"b":{"x":1,"y":2.5},"a":[3,4]},"note":1}})",
       R"(layout "" 0 {"version":2,"positions":{"a":{"x":3.0,"y":4.0},"b":{"x":1.0,"y":2.5}}})"},
      {K::automation_layout, R"({"automation":"au","expected":"3","layout":[1,{}]})", R"(layout "au" 0 {"version":1,"positions":{}})"},
      {K::automation_layout, R"({"automation":"au","expected":7,"layout":[1,{}]})", R"(layout "au" 7 {"version":1,"positions":{}})"},
      {K::automation_layout, R"({"layout":[1]})", "invalid length 1, expected struct Layout with 2 elements"},
      {K::automation_layout, R"({"layout":{"version":1,"positions":{"a":{"x":1,"y":2,"z":3}}}})",
       "unknown field `z`, expected `x` or `y`"},
      {K::automation_run, R"({"automation":"au","expected":0,"request":"r","inputs":{},"note":"x"})",
       R"(automation_run {"previous":null,"automation":"au","expected":0,"request":"r","inputs":{}})"},
      {K::automation_begin_start, R"({"previous":null,"automation":"au","expected":3,"request":"r","inputs":{}})",
       R"(automation_begin_start {"previous":null,"automation":"au","expected":3,"request":"r","inputs":{}})"},
      {K::automation_acknowledge_start, R"([null,"au",3,"r",{}])",
       R"(automation_acknowledge_start {"previous":null,"automation":"au","expected":3,"request":"r","inputs":{}})"},
      {K::automation_run, R"({"automation":"au","expected":-1,"request":"r","inputs":{}})",
       "invalid value: integer `-1`, expected u64"},
      {K::automation_run, R"({"automation":"au","expected":2.5,"request":"r","inputs":{}})",
       "invalid type: floating point `2.5`, expected u64"},
      {K::automation_run, R"({"automation":"au","expected":1,"request":"r","inputs":[]})",
       "invalid type: sequence, expected a map"},
      {K::automation_run, R"({"automation":"au","request":"r","inputs":{}})", "missing field `expected`"},
      {K::automation_run, R"([null,"au",3])", "invalid length 3, expected struct ManualStart with 5 elements"},
      {K::automation_run, "[]", "invalid length 1, expected struct ManualStart with 5 elements"},
      {K::automation_run, "null", "invalid type: null, expected struct ManualStart"},
  };
  for (const auto& c : cases) EXPECT_EQ(through(c.kind, c.input), c.outcome) << c.input;
}

// `expected` must be an unsigned integer before anything after it is read;
// `inputs` is read whole.
TEST_F(AutomationArmsTest, CancelsAndRunReadsCheckTheirInputsFirst) {
  const struct {
    K kind;
    std::string input;
    std::string outcome;
  } cases[] = {
      {K::automation_cancel_start, R"({"automation":"au","request":"r","inputs":{}})", "which revision?"},
      {K::automation_cancel_start, R"({"automation":"au","expected":"3","inputs":7})", "which revision?"},
      {K::automation_cancel_start, R"({"automation":"au","expected":-1,"inputs":{}})", "which revision?"},
      {K::automation_cancel_start, R"({"automation":"au","expected":2.0,"inputs":{}})", "which revision?"},
      {K::automation_cancel_start, R"({"automation":"au","expected":3,"request":"r"})",
       "invalid type: null, expected a map"},
      {K::automation_cancel_start, R"({"automation":"au","expected":3,"request":"r","inputs":[]})",
       "invalid type: sequence, expected a map"},
      {K::automation_cancel_start, R"({"automation":"au","expected":0,"request":7,"inputs":{}})",
       R"(cancel "au" 0 "" {})"},
      {K::automation_cancel_start, R"({"automation":"au","expected":3,"request":"r","inputs":{"a":{"kind":"text","value":"x"}}})",
       R"(cancel "au" 3 "r" {"a":{"kind":"text","value":"x"}})"},
      {K::automation_preview_inputs, R"({"automation":"au","inputs":{}})", "which revision?"},
      {K::automation_preview_inputs, R"({"automation":"au","expected":1,"inputs":"x"})",
       "invalid type: string \"x\", expected a map"},
      {K::automation_preview_inputs, R"({"automation":"au","expected":1,"inputs":{}})", R"(preview_inputs "au" 1 0)"},
      {K::automation_start, R"({"run":"ar-1"})", R"(settle "ar-1")"},
      {K::automations, R"({"limit":0})", "list none 0"},
      {K::automations, R"({"limit":10.0,"cursor":7})", "list none none"},
      {K::automations, R"({"limit":"10","cursor":"[1,\"a\"]"})", R"(list [1,"a"] none)"},
      {K::automation_history, R"({"automation":"au","limit":4294967296})", R"(history "au" none 4294967295)"},
      {K::automation_get, R"({"automation":"au","legacy_schedule":4})", R"(get none "au")"},
      {K::automation_get, R"({"automation":"au","legacy_schedule":"s-1"})", R"(get s-1 "au")"},
      {K::automation_start, R"({"run":5})", R"(settle "")"},
      {K::automation_execution, "{}", R"(execution "")"},
      {K::automation_execution, R"({"run":"ar-2"})", R"(execution "ar-2")"},
  };
  for (const auto& c : cases) EXPECT_EQ(through(c.kind, c.input), c.outcome) << c.input;
}

// The body is measured with its wrapping object, before anything else is
// read: 65,536 bytes pass, one more is refused even without `expected`.
TEST_F(AutomationArmsTest, AWebhookBodyIsMeasuredBeforeItsRevision) {
  const std::string wrapping = R"({"inputs":{"a":{"kind":"text","value":""}}})";
  const auto body = [&](std::size_t total) {
    return std::string(R"({"a":{"kind":"text","value":")") + std::string(total - wrapping.size(), 'x') + "\"}}";
  };
  EXPECT_EQ(through(K::automation_preview_inputs, R"({"expected":1,"inputs":)" + body(65536) + "}"),
            R"(preview_inputs "" 1 1)");
  EXPECT_EQ(through(K::automation_preview_inputs, R"({"expected":1,"inputs":)" + body(65537) + "}"),
            "the webhook body exceeds 64 KiB");
  EXPECT_EQ(through(K::automation_preview_inputs, R"({"inputs":)" + body(65537) + "}"),
            "the webhook body exceeds 64 KiB");
}

TEST_F(AutomationArmsTest, AStartsRecordIsCheckedBeforeTheOrchestratorsSide) {
  EXPECT_EQ(through(K::automation_run, "{}"), "missing field `automation`");
}

}  // namespace
}  // namespace qiv::ui
