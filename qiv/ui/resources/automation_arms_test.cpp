/*
 * Checks that automation operations sent through the fixture's `run` give the same answer as
 * `AutomationOperations` called directly, and that input which does not read is refused with the
 * expected words. Three tests fill a table of kind, input and expected text and then send each
 * input through `through`; the last two compare single inputs. An expected text is either a
 * literal refusal or the answer of a direct call, which `direct` and `on_twin` bring into the form
 * `outcome` gives. The direct calls run while the table is being filled, in row order, so they are
 * all done before the first input is sent.
 */
#include "qiv/ui/resources/automation_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/ui/resources/product_automation_ops.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;

// The chat's real orchestrator with two automations saved alike (one
// manual step, revision 1): `au` in an input names the first, which the arms
// are called on; the second stands in for it where the operation writes, so
// a row's expected answer is the operations' own, called directly with the
// records the row names, from the same state.
class AutomationArmsTest : public testing::ResourceFixture {
 protected:
  // The host has to be open before the saves, because `saved` dereferences `orch`. Both saves send
  // the same draft and differ only in their request text.
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
    au = saved("save-au");
    twin = saved("save-twin");
  }

  std::string saved(const std::string& request);

  // The arm's answer, or the refusal.
  std::string through(K kind, std::string_view input) {
    // The placeholder is replaced in the raw text before it is parsed, so a row can name the
    // automation anywhere in its input, including inside a sequence such as `[null,"au",3]`.
    return outcome(run(ref(ResourceKind::project), kind, json(named(input, au))));
  }

  // `"au"` in a text made the id of the automation `id`.
  static std::string named(std::string_view text, const std::string& id) {
    // Only the whole quoted word is replaced, four characters with its quotes, so the key
    // `"automation"` stays as it is although it starts with the same letters. The search goes on
    // behind the inserted id, which is therefore never scanned again.
    std::string out(text);
    const std::string quoted = "\"" + id + "\"";
    for (std::size_t at = 0; (at = out.find("\"au\"", at)) != std::string::npos; at += quoted.size()) {
      out.replace(at, 4, quoted);
    }
    return out;
  }

  // A record of the row, read from its text with `au` named.
  template <typename T>
  T record(std::string_view text, const std::string& id) const {
    // A text that does not read marks the test as failed and yields a default `T`, so the rest of
    // the table can still be built. The failure shows the row's text as written, before the id was
    // put in.
    auto read = rec::read<T>(json(named(text, id)));
    EXPECT_TRUE(read) << text;
    return read ? std::move(*read) : T{};
  }

  // The operations' own answer in the arms' form.
  static std::string direct(const std::expected<Json, UiError>& answer) {
    // Success is marked with `ok ` in front of the printed JSON, so a refusal cannot be mistaken
    // for an answer with the same text.
    return answer ? "ok " + print_json(*answer) : answer.error().full_text();
  }
  // The answer of a write on the twin, as it reads for `au`.
  std::string on_twin(const std::expected<Json, UiError>& answer) const {
    // Unlike `named`, this replaces the bare id without quotes, so an id in the middle of a
    // refusal's sentence is turned as well. The step forward is the length of the new id, since
    // that is what now stands at `at`.
    std::string text = direct(answer);
    for (std::size_t at = 0; (at = text.find(twin, at)) != std::string::npos; at += au.size()) {
      text.replace(at, twin.size(), au);
    }
    return text;
  }

  // The rows pass drafts here with the defaults written out, while the input they send leaves them
  // out. Equal answers then show that the arm's reader filled in `inputs` as `[]` and the
  // authority as 256 calls and 32 mutations.
  std::string preview_of(const std::string& draft) { return direct(ops.preview(*orch, record<orchestrate::Draft>(draft, au), {})); }
  std::string validate_of(const std::string& draft) {
    return direct(ops.validate(*orch, record<orchestrate::Draft>(draft, au), {}));
  }

  // The answers of the rows that write, each from its own call on the twin.
  std::string save_of(std::optional<std::string_view> legacy);
  // `expected` is the revision the arm should have understood from the input, which is not always
  // the value written there.
  std::string layout_of(const std::string& automation, std::uint64_t expected, std::string_view layout);
  std::string start_of(K kind, std::string_view start);

  AutomationOperations ops;
  std::string au;
  std::string twin;
};

// One step that needs no inputs, already in its JSON form, so that `with_steps` can splice it into
// a larger text.
constexpr std::string_view kSteps = R"([{"id":"s1","name":"Sum","action":{"kind":"result","inputs":[]}}])";
// A bare member without braces, to be appended behind a comma inside a draft's object.
const std::string kDefaultAuthority = R"("authority":{"actions":[],"max_calls":256,"max_mutations":32})";

std::string with_steps(std::string_view text) {
  std::string out(text);
  // Each round searches again from the start, so the loop ends only because `kSteps` does not
  // itself contain the word `STEPS`. Keep that true when changing the step.
  for (std::size_t at; (at = out.find("STEPS")) != std::string::npos;) out.replace(at, 5, kSteps);
  return out;
}

// The checks are `EXPECT` and not `ASSERT`, because a fatal assertion can only be used in a
// function that returns void. The message behind `<<` is evaluated only when the check fails, so
// `error()` is not touched on a good result.
std::string AutomationArmsTest::saved(const std::string& request) {
  auto draft = rec::read<orchestrate::Draft>(json(with_steps(R"({"name":"n","trigger":{"kind":"manual"},"steps":STEPS})")));
  EXPECT_TRUE(draft) << draft.error().message;
  auto receipt = ops.save(*orch, draft ? *draft : orchestrate::Draft{}, std::nullopt, Json{{"request", request}});
  EXPECT_TRUE(receipt) << receipt.error();
  return receipt ? (*receipt)["automation"].get<std::string>() : "";
}

// The save the draft rows name: draft "n" with one result step, the legacy
// adoption as written, the input without a request of its own.
std::string AutomationArmsTest::save_of(std::optional<std::string_view> legacy) {
  // Without a text the adoption stays empty, which is what a row with `"legacy":null` has to
  // match. A text is read as a full record, so the row can spell out `"config":null` where its
  // input left the field out.
  std::optional<LegacyAdoption> adoption;
  if (legacy) adoption = record<LegacyAdoption>(*legacy, au);
  auto draft = record<orchestrate::Draft>(with_steps(R"({"name":"n","trigger":{"kind":"manual"},"steps":STEPS})"), au);
  return direct(ops.save(*orch, std::move(draft), std::move(adoption), Json::object()));
}

std::string AutomationArmsTest::layout_of(const std::string& automation, std::uint64_t expected,
                                          std::string_view layout) {
  // Only an answer about the twin needs its id turned into that of `au`; a row whose input names
  // no automation is compared as it stands.
  auto answer = ops.layout(*orch, automation, expected, record<orchestrate::Layout>(layout, au));
  return automation == twin ? on_twin(answer) : direct(answer);
}

std::string AutomationArmsTest::start_of(K kind, std::string_view start) {
  // The record is read with the twin's id in place of `"au"`, so the start is made on the twin and
  // leaves `au` as it was for the arm's own call.
  return on_twin(ops.start(*orch, kind, record<orchestrate::ManualStart>(start, twin), {}));
}

// Fields are checked in the order they are written, and the first fault ends the reading: `steps`
// as a map is reported if it comes before the unknown `description`, and `description` is reported
// if it comes first. A missing draft is read as null, and the draft is read before `legacy`, so
// `{}` with a legacy of 7 reports the missing name.
TEST_F(AutomationArmsTest, DraftsAreReadWholeBeforeTheOrchestratorIsAsked) {
  // A record may also come as a sequence, and the length in a refusal is the position, counted
  // from 0, of the first element that is required but missing. `["n",{"kind":"manual"}]` has two
  // elements, yet the refusal says 3: `inputs` at position 2 has a default, `steps` at position 3
  // has none. The u32 row uses 4294967296, one above the largest value that fits. A stray field is
  // passed over in a webhook trigger but refused in a schedule.
  const struct {
    K kind;
    std::string input;
    std::string outcome;
  } cases[] = {
      {K::automation_preview, "{}", "invalid type: null, expected struct Draft"},
      {K::automation_validate, R"({"draft":7})", "invalid type: integer `7`, expected struct Draft"},
      {K::automation_preview, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS}})",
       preview_of(R"({"name":"n","trigger":{"kind":"manual"},"inputs":[],"steps":)" + std::string(kSteps) + "," +
                  kDefaultAuthority + "}")},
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
       validate_of(R"({"name":"n","trigger":{"kind":"webhook"},"inputs":[],"steps":)" + std::string(kSteps) + "," +
                   kDefaultAuthority + "}")},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":null})",
       save_of(std::nullopt)},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":{"schedule":"s","expected":4}})",
       save_of(R"({"schedule":"s","expected":4,"config":null})")},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":["s"]})",
       "invalid length 1, expected struct LegacyAdoption with 3 elements"},
      {K::automation_save, R"({"draft":{"name":"n","trigger":{"kind":"manual"},"steps":STEPS},"legacy":{"schedule":"s","expected":1,"name":"x"}})",
       "unknown field `name`, expected one of `schedule`, `expected`, `config`"},
      {K::automation_save, R"({"draft":{},"legacy":7})", "missing field `name`"},
  };
  // `with_steps` runs here and not in the table, so a failing row prints its short form with
  // `STEPS` still in it.
  for (const auto& c : cases) EXPECT_EQ(through(c.kind, with_steps(c.input)), c.outcome) << c.input;
}

// A layout's `expected` is read leniently: the string `"3"` counts as 0, while the number 7 is
// kept. A start's `expected` is strict, so -1, 2.5 and a missing value are each refused in
// different words. Extra fields are ignored in a layout and in a start, but not in a position,
// where `z` is refused.
TEST_F(AutomationArmsTest, LayoutsAndStartsAreReadWhole) {
  // Positions may be objects or pairs: `"a":[3,4]` has to read as x 3.0 and y 4.0. In a start
  // given as a sequence `previous` comes first and may be missing, so `[]` is refused with length
  // 1, the place of `automation`, and `[null,"au",3]` with length 3, the place of `request`.
  const struct {
    K kind;
    std::string input;
    std::string outcome;
  } cases[] = {
      {K::automation_layout, "{}", "invalid type: null, expected struct Layout"},
      {K::automation_layout, R"({"layout":{"version":2,"positions":{"b":{"x":1,"y":2.5},"a":[3,4]},"note":1}})",
       layout_of("", 0, R"({"version":2,"positions":{"a":{"x":3.0,"y":4.0},"b":{"x":1.0,"y":2.5}}})")},
      {K::automation_layout, R"({"automation":"au","expected":"3","layout":[1,{}]})", layout_of(twin, 0, R"({"version":1,"positions":{}})")},
      {K::automation_layout, R"({"automation":"au","expected":7,"layout":[1,{}]})", layout_of(twin, 7, R"({"version":1,"positions":{}})")},
      {K::automation_layout, R"({"layout":[1]})", "invalid length 1, expected struct Layout with 2 elements"},
      {K::automation_layout, R"({"layout":{"version":1,"positions":{"a":{"x":1,"y":2,"z":3}}}})",
       "unknown field `z`, expected `x` or `y`"},
      {K::automation_run, R"({"automation":"au","expected":0,"request":"r","inputs":{},"note":"x"})",
       start_of(K::automation_run, R"({"previous":null,"automation":"au","expected":0,"request":"r","inputs":{}})")},
      {K::automation_begin_start, R"({"previous":null,"automation":"au","expected":3,"request":"r","inputs":{}})",
       start_of(K::automation_begin_start, R"({"previous":null,"automation":"au","expected":3,"request":"r","inputs":{}})")},
      {K::automation_acknowledge_start, R"([null,"au",3,"r",{}])",
       start_of(K::automation_acknowledge_start,
                R"({"previous":null,"automation":"au","expected":3,"request":"r","inputs":{}})")},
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
  // The reads at the end of the table are lenient where the cancels are strict. A limit of 10.0 or
  // `"10"` and a cursor of 7 count as not given, a numeric `legacy_schedule` does too, and a limit
  // of 4294967296 is lowered to 4294967295, the largest 32-bit value. For a cancel even 2.0 is no
  // revision, because it is not written as an integer.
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
       on_twin(ops.cancel_start(*orch, twin, 0, "", {}))},
      {K::automation_cancel_start, R"({"automation":"au","expected":3,"request":"r","inputs":{"a":{"kind":"text","value":"x"}}})",
       on_twin(ops.cancel_start(*orch, twin, 3, "r", record<InputValues>(R"({"a":{"kind":"text","value":"x"}})", au)))},
      {K::automation_preview_inputs, R"({"automation":"au","inputs":{}})", "which revision?"},
      {K::automation_preview_inputs, R"({"automation":"au","expected":1,"inputs":"x"})",
       "invalid type: string \"x\", expected a map"},
      {K::automation_preview_inputs, R"({"automation":"au","expected":1,"inputs":{}})", direct(ops.preview_inputs(*orch, au, 1, {}))},
      {K::automation_start, R"({"run":"ar-1"})", direct(ops.settle(*orch, "ar-1"))},
      {K::automations, R"({"limit":0})", direct(ops.list(*orch, std::nullopt, 0))},
      {K::automations, R"({"limit":10.0,"cursor":7})", direct(ops.list(*orch, std::nullopt, std::nullopt))},
      {K::automations, R"({"limit":"10","cursor":"[1,\"a\"]"})", direct(ops.list(*orch, R"([1,"a"])", std::nullopt))},
      {K::automation_history, R"({"automation":"au","limit":4294967296})", direct(ops.history(*orch, au, std::nullopt, 4294967295u))},
      {K::automation_get, R"({"automation":"au","legacy_schedule":4})", direct(ops.get(*orch, std::nullopt, au))},
      {K::automation_get, R"({"automation":"au","legacy_schedule":"s-1"})", direct(ops.get(*orch, "s-1", au))},
      {K::automation_start, R"({"run":5})", direct(ops.settle(*orch, ""))},
      {K::automation_execution, "{}", direct(ops.execution(*orch, ""))},
      {K::automation_execution, R"({"run":"ar-2"})", direct(ops.execution(*orch, "ar-2"))},
  };
  for (const auto& c : cases) EXPECT_EQ(through(c.kind, c.input), c.outcome) << c.input;
}

// The body is measured with its wrapping object, before anything else is
// read: 65,536 bytes pass, one more is refused even without `expected`.
TEST_F(AutomationArmsTest, AWebhookBodyIsMeasuredBeforeItsRevision) {
  // The wrapping is 43 bytes long, so a total of 65536 leaves room for 65493 letters. `body`
  // returns only the inner object, since the tests write the `inputs` key themselves.
  const std::string wrapping = R"({"inputs":{"a":{"kind":"text","value":""}}})";
  const auto body = [&](std::size_t total) {
    return std::string(R"({"a":{"kind":"text","value":")") + std::string(total - wrapping.size(), 'x') + "\"}}";
  };
  // The text sent is longer than 65536 bytes because it also carries `expected`; it still passes,
  // as only the body inside its own `inputs` object is counted.
  EXPECT_EQ(through(K::automation_preview_inputs, R"({"expected":1,"inputs":)" + body(65536) + "}"),
            direct(ops.preview_inputs(*orch, "", 1, record<InputValues>(body(65536), au))));
  EXPECT_EQ(through(K::automation_preview_inputs, R"({"expected":1,"inputs":)" + body(65537) + "}"),
            "the webhook body exceeds 64 KiB");
  // Without the size check coming first, this input would be answered with `which revision?`.
  EXPECT_EQ(through(K::automation_preview_inputs, R"({"inputs":)" + body(65537) + "}"),
            "the webhook body exceeds 64 KiB");
}

// The whole input is the start's record here, not a member of it. `previous` may be left out, so
// the first field found missing is `automation`.
TEST_F(AutomationArmsTest, AStartsRecordIsCheckedBeforeTheOrchestratorsSide) {
  EXPECT_EQ(through(K::automation_run, "{}"), "missing field `automation`");
}

}  // namespace
}  // namespace qiv::ui
