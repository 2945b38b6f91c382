/*
 * Pins the JSON text of harness events in both directions. Each test runs a table of cases through
 * one loop. Two tests start from events built in code, write them, read the text back and write it
 * again; the others start from text and check the rewritten form or the exact refusal message. The
 * generic record reader and writer do the work, so the tables guard the tags, key order and field
 * rules declared in the header. Since events are kept in stored turns, a changed expectation here
 * means a changed stored format.
 */
#include "qiv/runtime/events/harness_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiv/core/record.hpp"

namespace qiv::runtime {
namespace {

// The tags in the order of the header's variant table, which is how the reader lists them for an
// unknown tag. A variant added, renamed or moved there must change here too, or the first refusal
// case fails.
const std::string kAllTags =
    "`classified`, `plan`, `step`, `context`, `text_delta`, `text_withdrawn`, `model_call`, `tool_call`, "
    "`tool_result`, `duplicate`, `retrieval`, `needs_approval`, `approval_requested`, `approval_resolved`, "
    "`capability`, `state_update`, `note`, `present`, `self_check`, `steered`, `retry`, `stall`, `rules`, "
    "`cancelled`, `interrupted`, `answer`";

// The counts run from 1 to 20, each different, so two swapped counts would show in the written
// text. They are only markers: the total of 19 is not the 171 that the eighteen counts before it
// add up to, and the report still reads, so the sum is not checked.
const std::string kReport =
    R"({"step":2,"role":"reason","instructions":1,"project":2,"capability_index":3,"working_state":4,)"
    R"("conversation":5,"workspace":6,"rules":7,"skills":8,"memory":9,"task":10,"tool_rounds":11,)"
    R"("model_output":12,"retrieved":13,"ledger":14,"compressed_rounds":15,"tool_schemas":16,)"
    R"("action_schemas":17,"loaded_actions":18,"total":19,"budget":20})";

// The written form of the usage {10, 5, true, 0, 0} in the cases below. Both cache counts are
// spelled out although they are 0: reading can do without them, but writing keeps them.
const std::string kUsage =
    R"({"prompt_tokens":10,"completion_tokens":5,"measured":true,"cached_tokens":0,"cache_write_tokens":0})";

// Every event written in its exact form: reading the text and writing the
// event again gives the same bytes, and the tag names the variant.
TEST(HarnessEventTest, EachEventWritesItsExactForm) {
  struct Case {
    HarnessEvent event;
    std::string text;
  };
  // The fullest tool result: both lists are filled, so `files` and `before` appear in the text,
  // and the absent error still takes its place as null. 7 and 9 differ to tell context_tokens from
  // raw_tokens, and the two paths differ so that neither list can pass for the other.
  event::ToolResult full{"c1", "files.write", true, "wrote a.txt", "inv-1", 12, std::nullopt, 7, 9,
                         {"a.txt"}, {{"b.txt", "art-1"}}};
  event::Context context;
  // Read from text instead of being filled field by field. value() throws if the read is refused,
  // which ends this test before any case runs.
  context.report = rec::read_text<ContextReport>(kReport).value();
  // Thirteen of the 26 variants are here; the other thirteen are in OtherVariantsRoundTrip. Pairs
  // of cases cover what may be absent: first_token_ms is null or 1, the failed tool result has no
  // `files` or `before` while `full` has both, and `repair` appears only when true. A tool call
  // with a default Json writes "input":null, because the key is required and null is a value it
  // may hold.
  const std::vector<Case> cases = {
      {event::Classified{false}, R"({"type":"classified","trivial":false})"},
      {event::Plan{{"read", "answer"}}, R"({"type":"plan","steps":["read","answer"]})"},
      {event::Step{3}, R"({"type":"step","index":3})"},
      {context, R"({"type":"context","report":)" + kReport + "}"},
      {event::Cancelled{}, R"({"type":"cancelled"})"},
      {event::Interrupted{}, R"({"type":"interrupted"})"},
      {event::ModelCall{"reason", "mock:m", {10, 5, true, 0, 0}, 1500, std::nullopt, 0},
       R"({"type":"model_call","role":"reason","model":"mock:m","usage":)" + kUsage +
           R"(,"elapsed_ms":1500,"first_token_ms":null,"retries":0})"},
      {event::ModelCall{"critic", "a:b", {10, 5, true, 0, 0}, 2, 1, 2},
       R"({"type":"model_call","role":"critic","model":"a:b","usage":)" + kUsage +
           R"(,"elapsed_ms":2,"first_token_ms":1,"retries":2})"},
      {event::ToolCall{"c1", "files.read", Json()}, R"({"type":"tool_call","id":"c1","action":"files.read","input":null})"},
      {event::ToolResult{"c1", "files.read", false, "s", "inv-1", std::nullopt, "boom", 0, 0, {}, {}},
       R"({"type":"tool_result","id":"c1","action":"files.read","ok":false,"summary":"s","invocation":"inv-1",)"
       R"("duration_ms":null,"error":"boom","context_tokens":0,"raw_tokens":0})"},
      {full,
       R"({"type":"tool_result","id":"c1","action":"files.write","ok":true,"summary":"wrote a.txt",)"
       R"("invocation":"inv-1","duration_ms":12,"error":null,"context_tokens":7,"raw_tokens":9,"files":["a.txt"],)"
       R"("before":[{"path":"b.txt","artifact":"art-1"}]})"},
      {event::Duplicate{"files.read", "[inv:12345678] files.read — ok"},
       R"({"type":"duplicate","action":"files.read","reused":"[inv:12345678] files.read — ok"})"},
      {event::Retrieval{R"(search_evidence "q")"}, R"({"type":"retrieval","what":"search_evidence \"q\""})"},
      {event::Retry{"reason", 1, 500, "overloaded", false},
       R"({"type":"retry","role":"reason","attempt":1,"delay_ms":500,"error":"overloaded"})"},
      {event::Retry{"reason", 2, 0, "bad json", true},
       R"({"type":"retry","role":"reason","attempt":2,"delay_ms":0,"error":"bad json","repair":true})"},
      {event::Stall{3, false}, R"({"type":"stall","idle_steps":3,"stopped":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // There are two ways to the same bytes: straight to text, and through a Json value that is
    // then printed. Both have to give the expected form.
    EXPECT_EQ(rec::write_text(c.event), c.text);
    EXPECT_EQ(print_json(harness_event_write(c.event)), c.text);
    auto back = rec::read_text<HarnessEvent>(c.text);
    // Stops the test on a refusal, since `*back` below may not be used without a value. The
    // remaining cases are then not run.
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(harness_event_write(*back)["type"], harness_event_write(c.event)["type"]);
    // The event structs define no equality of their own, so a second writing stands in for it: a
    // field lost in reading would be missing or changed in the text.
    EXPECT_EQ(rec::write_text(*back), c.text);
  }
}

// Accepted inputs and what they are written back as.
TEST(HarnessEventTest, ReadingAcceptsAndNormalises) {
  struct Case {
    const char* name;
    std::string input;
    std::string written;
  };
  // Two sorts of field may be absent from an object but differ in the array form. first_token_ms
  // and retries are `defaulted`, so four values after the tag are enough for a model call.
  // duration_ms and error are `optional`: they need their places, as null if need be, so a tool
  // result takes at least seven values. The usage [1,2,true] shows trailing defaults one level
  // down: 1 prompt token, 2 completion tokens, measured, and both cache counts 0.
  const std::vector<Case> cases = {
      {"unknown member skipped", R"({"type":"step","index":3,"note":"x"})", R"({"type":"step","index":3})"},
      {"tag need not come first", R"({"index":3,"type":"step"})", R"({"type":"step","index":3})"},
      {"array form", R"(["step",3])", R"({"type":"step","index":3})"},
      {"empty plan", R"({"type":"plan","steps":[]})", R"({"type":"plan","steps":[]})"},
      {"members of a field-less event skipped", R"({"type":"cancelled","reason":"x"})", R"({"type":"cancelled"})"},
      {"field-less array form", R"(["cancelled"])", R"({"type":"cancelled"})"},
      {"model call defaults", R"({"type":"model_call","role":"anything","model":"m","usage":)" + kUsage +
                                  R"(,"elapsed_ms":1})",
       R"({"type":"model_call","role":"anything","model":"m","usage":)" + kUsage +
           R"(,"elapsed_ms":1,"first_token_ms":null,"retries":0})"},
      {"usage cache counts default to 0",
       R"({"type":"model_call","role":"r","model":"m","usage":{"measured":false,"completion_tokens":1,"prompt_tokens":2},"elapsed_ms":1})",
       R"({"type":"model_call","role":"r","model":"m","usage":{"prompt_tokens":2,"completion_tokens":1,"measured":false,"cached_tokens":0,"cache_write_tokens":0},"elapsed_ms":1,"first_token_ms":null,"retries":0})"},
      {"model call array of four", R"(["model_call","r","m",[1,2,true],5])",
       R"({"type":"model_call","role":"r","model":"m","usage":{"prompt_tokens":1,"completion_tokens":2,"measured":true,"cached_tokens":0,"cache_write_tokens":0},"elapsed_ms":5,"first_token_ms":null,"retries":0})"},
      {"tool result absences", R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","files":[]})",
       R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","duration_ms":null,"error":null,"context_tokens":0,"raw_tokens":0})"},
      {"tool result array of seven", R"(["tool_result","c","a",true,"s","i",null,null])",
       R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","duration_ms":null,"error":null,"context_tokens":0,"raw_tokens":0})"},
      {"negative duration", R"({"type":"tool_result","id":"c","action":"a","ok":false,"summary":"s","invocation":"i","duration_ms":-5})",
       R"({"type":"tool_result","id":"c","action":"a","ok":false,"summary":"s","invocation":"i","duration_ms":-5,"error":null,"context_tokens":0,"raw_tokens":0})"},
      {"file before as array", R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","before":[["p","x"]]})",
       R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","duration_ms":null,"error":null,"context_tokens":0,"raw_tokens":0,"before":[{"path":"p","artifact":"x"}]})"},
      {"retry without repair", R"({"type":"retry","role":"plan","attempt":1,"delay_ms":2,"error":"e"})",
       R"({"type":"retry","role":"plan","attempt":1,"delay_ms":2,"error":"e"})"},
      {"extreme widths", R"({"type":"stall","idle_steps":4294967295,"stopped":true})",
       R"({"type":"stall","idle_steps":4294967295,"stopped":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = rec::read_text<HarnessEvent>(c.input);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    // The output depends on the event, not on the layout of the input. Keys come out in declared
    // order, so a usage given with `measured` first is written with prompt_tokens first, and an
    // empty `files` list that was present is left out. A duration of -5 passes because that field
    // is signed, and 4294967295, the largest u32, comes back whole.
    EXPECT_EQ(rec::write_text(*e), c.written);
  }
}

// Messages are compared whole, so their wording is part of what is kept. A message says what was
// refused but not where: a `before` entry without its artifact gives just "missing field
// `artifact`".
TEST(HarnessEventTest, RefusalMessages) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Lengths in the array form leave out the tag: ["step"] has length 0 and ["step",3,4] has length
  // 2. Too few values name the variant and its full field count, even where fewer would do: six
  // for a tool result are refused with "11 elements", though seven are enough. Too many values get
  // the "in sequence" wording. An event without fields takes no extra value in an array, while an
  // extra key in its object is skipped.
  const std::vector<Case> cases = {
      {R"({"type":"Step","index":3})", "unknown variant `Step`, expected one of " + kAllTags},
      {R"({"index":3})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"step","type":"step","index":1})", "duplicate field `type`"},
      {R"({"type":2})", "invalid type: integer `2`, expected variant identifier"},
      {R"("step")", "invalid type: string \"step\", expected internally tagged enum HarnessEvent"},
      {"null", "invalid type: null, expected internally tagged enum HarnessEvent"},
      {R"(["step"])", "invalid length 0, expected struct variant HarnessEvent::Step with 1 element"},
      {R"(["step",3,4])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"step","index":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"step","index":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"classified"})", "missing field `trivial`"},
      {R"({"type":"classified","trivial":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"plan","steps":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"type":"plan","steps":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["cancelled",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"context","report":{}})", "missing field `step`"},
      {R"({"type":"tool_call","id":"c","action":"a"})", "missing field `input`"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","files":null})",
       "invalid type: null, expected a sequence"},
      {R"(["tool_result","c","a",true,"s","i",null])",
       "invalid length 6, expected struct variant HarnessEvent::ToolResult with 11 elements"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","duration_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","duration_ms":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","raw_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","before":[{"path":"p"}]})",
       "missing field `artifact`"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","before":[["p"]]})",
       "invalid length 1, expected struct FileBefore with 2 elements"},
      {R"({"type":"tool_result","id":"c","action":"a","ok":true,"summary":"s","invocation":"i","before":[["p","a","x"]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"model_call","role":"r","model":"m","usage":{"prompt_tokens":1},"elapsed_ms":1})",
       "missing field `completion_tokens`"},
      {R"({"type":"model_call","role":"r","model":"m","usage":[1,2],"elapsed_ms":1})",
       "invalid length 2, expected struct Usage with 5 elements"},
      {R"({"type":"model_call","role":"r","model":"m","usage":[1,2,true],"elapsed_ms":1,"retries":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["model_call","r","m",[1,2,true]])",
       "invalid length 3, expected struct variant HarnessEvent::ModelCall with 6 elements"},
      {R"({"type":"retry","role":"r","attempt":1,"delay_ms":0,"repair":false})", "missing field `error`"},
      {R"({"type":"retry","role":"r","attempt":1,"delay_ms":0,"error":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"retry","role":"r","attempt":1,"delay_ms":0,"error":"e","repair":null})",
       "invalid type: null, expected a boolean"},
      {R"({"type":"retry","role":"r","attempt":4294967296,"delay_ms":0,"error":"e"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"stall","idle_steps":3})", "missing field `stopped`"},
      {R"(["stall",3])", "invalid length 1, expected struct variant HarnessEvent::Stall with 2 elements"},
      {R"(["duplicate","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["retrieval"])", "invalid length 0, expected struct variant HarnessEvent::Retrieval with 1 element"},
      {R"(["tool_call","c","a"])", "invalid length 2, expected struct variant HarnessEvent::ToolCall with 3 elements"},
      {R"(["retry","r",1,0])", "invalid length 3, expected struct variant HarnessEvent::Retry with 5 elements"},
  };
  // A default stands in for an absent key, not for null, so `files` and `repair` given as null are
  // refused. An integer out of range is an invalid value (-1 for u64, 4294967296 for u32,
  // 9223372036854775808 for i64), while 1.5 is an invalid type. When several required fields are
  // absent, the first in declared order is named: a usage with only prompt_tokens reports
  // completion_tokens, not measured.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto e = rec::read_text<HarnessEvent>(c.input);
    // A read that succeeds has to end the test here, since error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, c.message);
  }
}

// The variants whose fields other record forms carry (approvals, rules,
// text, directives) survive writing and reading too.
TEST(HarnessEventTest, OtherVariantsRoundTrip) {
  ApprovalRequest request;
  request.invocation = "inv-1";
  request.action = "files.write";
  request.summary = "write a file";
  request.risk = RiskTier::mutate;
  // An object, so it is nested in the written request as JSON; `preview` below is a string and
  // gets its quotes escaped.
  request.input = Json::object({{"path", "a.txt"}});
  request.class_ = "files.write";
  // Because of this value the expected text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early. That piece of the text therefore uses the delimiter
  // x.
  request.preview = R"(files.write(path="a.txt"))";
  request.ask_each_time = true;
  // The places are view, artifact, path, locator, pane and note. The three empty ones are left out
  // of the written object, unlike the absent error of a tool result, which is written as null.
  PresentDirective directive{"file", std::nullopt, "a.txt", std::nullopt, "left", std::nullopt};
  // These are the thirteen variants that the first table leaves out. held_back is the largest u64;
  // passed through a double it would round up to 18446744073709551616, so the case shows that it
  // stays an integer. An empty text delta still writes its required key, whereas an empty steered
  // context leaves its key out.
  const std::vector<std::pair<HarnessEvent, std::string>> cases = {
      {event::NeedsApproval{"files.write"}, R"({"type":"needs_approval","action":"files.write"})"},
      {event::ApprovalRequested{request},
       R"({"type":"approval_requested","request":{"invocation":"inv-1","action":"files.write","summary":"write a file",)"
       R"x("risk":"mutate","input":{"path":"a.txt"},"class":"files.write","preview":"files.write(path=\"a.txt\")",)x"
       R"("ask_each_time":true}})"},
      {event::ApprovalResolved{"files.write", "files.write", ApprovalDecision::allow_session},
       R"({"type":"approval_resolved","action":"files.write","class":"files.write","decision":"allow_session"})"},
      {event::Capability{"find_capability", "none"}, R"({"type":"capability","action":"find_capability","detail":"none"})"},
      {event::Rules{{{"team", 2, "r1"}}, 18446744073709551615ull},
       R"({"type":"rules","applied":[{"set":"team","version":2,"id":"r1"}],"held_back":18446744073709551615})"},
      {event::TextDelta{""}, R"({"type":"text_delta","text":""})"},
      {event::TextWithdrawn{"x"}, R"({"type":"text_withdrawn","text":"x"})"},
      {event::StateUpdate{"finding", "t"}, R"({"type":"state_update","kind":"finding","text":"t"})"},
      {event::Note{"note", "b"}, R"({"type":"note","kind":"note","body":"b"})"},
      {event::Present{directive}, R"({"type":"present","directive":{"view":"file","path":"a.txt","pane":"left"}})"},
      {event::SelfCheck{true, "answered; 1 evidence item cited"},
       R"({"type":"self_check","passed":true,"detail":"answered; 1 evidence item cited"})"},
      {event::Steered{"hi", ""}, R"({"type":"steered","text":"hi"})"},
      {event::Steered{"hi", "ctx"}, R"({"type":"steered","text":"hi","context":"ctx"})"},
      {event::Answer{"done", true}, R"({"type":"answer","text":"done","streamed":true})"},
  };
  for (const auto& [e, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rec::write_text(e), text);
    auto back = rec::read_text<HarnessEvent>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // Catches a field that is written but not read: the second steered case would lose "ctx" here.
    EXPECT_EQ(rec::write_text(*back), text);
  }
}

// The approval, capability, rule, text and present events: what reads, how
// it is written back, and what is refused.
TEST(HarnessEventTest, ApprovalRuleTextAndPresentEdges) {
  struct Case {
    std::string input;
    std::string written;  // empty: refused with `message`
    std::string message;
  };
  // The decisions in the order the reader lists them. They are needed for "Deny", which is refused
  // because names are matched with their case.
  const std::string all_decisions = "`allow_once`, `allow_session`, `allow_always`, `deny`";
  // A directive treats null differently from the events around it. A null artifact is accepted and
  // then left out, and in ["v",null,"p"] the null holds a place so that "p" is read as the path.
  // Trailing places may be missing, so ["v"] is enough, but an empty array lacks the required
  // view. By contrast, null for a steered context or a capability detail is refused. A known key
  // given twice is refused in the event and in the directive alike.
  const std::vector<Case> cases = {
      {R"({"type":"rules","applied":[],"held_back":0})", R"({"type":"rules","applied":[],"held_back":0})", ""},
      {R"({"type":"rules","applied":[["s",4294967295,"r"]],"held_back":18446744073709551615,"x":1})",
       R"({"type":"rules","applied":[{"set":"s","version":4294967295,"id":"r"}],"held_back":18446744073709551615})", ""},
      {R"({"type":"rules","applied":[],"held_back":-1})", "", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"rules","applied":[],"held_back":2.5})", "", "invalid type: floating point `2.5`, expected u64"},
      {R"({"type":"rules","applied":[{"set":"s","version":4294967296,"id":"r"}],"held_back":0})", "",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"rules","applied":{},"held_back":0})", "", "invalid type: map, expected a sequence"},
      {R"({"type":"rules","applied":[]})", "", "missing field `held_back`"},
      {R"(["rules",[]])", "", "invalid length 1, expected struct variant HarnessEvent::Rules with 2 elements"},
      {R"({"type":"approval_resolved","action":"a","class":"c"})", "", "missing field `decision`"},
      {R"({"type":"approval_resolved","action":"a","class":"c","class":"c","decision":"deny"})", "",
       "duplicate field `class`"},
      {R"({"type":"approval_resolved","action":"a","class":"c","decision":"Deny"})", "",
       "unknown variant `Deny`, expected one of " + all_decisions},
      {R"({"decision":"allow_once","class":"c","action":"a","type":"approval_resolved","x":[]})",
       R"({"type":"approval_resolved","action":"a","class":"c","decision":"allow_once"})", ""},
      {R"(["approval_resolved","a","c"])", "",
       "invalid length 2, expected struct variant HarnessEvent::ApprovalResolved with 3 elements"},
      {R"({"type":"needs_approval","action":1})", "", "invalid type: integer `1`, expected a string"},
      {R"(["needs_approval"])", "", "invalid length 0, expected struct variant HarnessEvent::NeedsApproval with 1 element"},
      {R"(["approval_requested"])", "",
       "invalid length 0, expected struct variant HarnessEvent::ApprovalRequested with 1 element"},
      {R"({"type":"approval_requested","request":{"action":"a"}})", "", "missing field `summary`"},
      {R"({"type":"capability","action":"find_capability","detail":null})", "",
       "invalid type: null, expected a string"},
      {R"(["capability","find_capability"])", "",
       "invalid length 1, expected struct variant HarnessEvent::Capability with 2 elements"},
      {R"({"type":"capability","detail":"d","action":"propose_capability","more":true})",
       R"({"type":"capability","action":"propose_capability","detail":"d"})", ""},
      {R"({"type":"steered","text":"t","context":null})", "", "invalid type: null, expected a string"},
      {R"(["steered","t"])", R"({"type":"steered","text":"t"})", ""},
      {R"(["steered","t","c"])", R"({"type":"steered","text":"t","context":"c"})", ""},
      {R"(["steered"])", "", "invalid length 0, expected struct variant HarnessEvent::Steered with 2 elements"},
      {R"({"type":"answer","streamed":false,"text":"a"})", R"({"type":"answer","text":"a","streamed":false})", ""},
      {R"({"type":"answer","text":"a"})", "", "missing field `streamed`"},
      {R"(["answer","a"])", "", "invalid length 1, expected struct variant HarnessEvent::Answer with 2 elements"},
      {R"({"type":"self_check","passed":"yes","detail":"d"})", "", "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"self_check","passed":true,"detail":"d","extra":1})",
       R"({"type":"self_check","passed":true,"detail":"d"})", ""},
      {R"({"type":"present","directive":{"note":"n","artifact":null,"view":"file","path":"a"}})",
       R"({"type":"present","directive":{"view":"file","path":"a","note":"n"}})", ""},
      {R"({"type":"present","directive":["v"]})", R"({"type":"present","directive":{"view":"v"}})", ""},
      {R"({"type":"present","directive":["v","a","p","l","pane","n"]})",
       R"({"type":"present","directive":{"view":"v","artifact":"a","path":"p","locator":"l","pane":"pane","note":"n"}})",
       ""},
      {R"({"type":"present","directive":["v",null,"p"]})", R"({"type":"present","directive":{"view":"v","path":"p"}})",
       ""},
      {R"({"type":"present","directive":["v","a","p","l","pane","n","x"]})", "",
       "invalid length 7, expected 6 elements in sequence"},
      {R"({"type":"present","directive":[]})", "", "invalid length 0, expected struct PresentDirective with 6 elements"},
      {R"({"type":"present","directive":{"path":"a"}})", "", "missing field `view`"},
      {R"({"type":"present","directive":{"view":"file","pane":3}})", "", "invalid type: integer `3`, expected a string"},
      {R"({"type":"present","directive":{"view":"file","path":"a","path":"b"}})", "", "duplicate field `path`"},
      {R"({"type":"present","directive":5})", "", "invalid type: integer `5`, expected struct PresentDirective"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Records inside an event are read by their own forms, so an applied rule may come as
    // ["s",4294967295,"r"] and is written back as an object with set, version and id.
    auto e = rec::read_text<HarnessEvent>(c.input);
    // Empty text can mark a refusal because a written event is at least an object with its tag.
    if (c.written.empty()) {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().message, c.message);
    } else {
      ASSERT_TRUE(e.has_value()) << e.error().message;
      EXPECT_EQ(rec::write_text(*e), c.written);
    }
  }
}

}  // namespace
}  // namespace qiv::runtime
