/*
 * Checks, mostly from tables of input and expected text, what reading JSON into sample records
 * yields: the exact error message, or the record written back as text. A row points at an
 * instantiation of `outcome`, which reads the input, writes the result and folds every ending into
 * one string for `run` to compare. Input is normally parsed to a JSON value first; the second
 * template argument reads straight from text instead, where repeated keys are still visible. Tests
 * that need typed results or another function's error call the readers directly. The last test has
 * two records of its own.
 */
#include "qiv/core/record.hpp"

#include <gtest/gtest.h>

#include "qiv/core/record_test_samples.hpp"

namespace {

// What reading a text gives: the error, or "ok " and the record written back.
template <typename T, bool kFromText = false>
std::string outcome(std::string_view text) {
  // Starts out holding a value-initialised T, so a type tested here must be default constructible;
  // one of the two branches below then replaces it.
  std::expected<T, rec::ReadError> read;
  // The choice is made at compile time, so a row names its route together with the type, as in
  // `outcome<TaskSpec, true>`, and both routes share one function signature.
  if constexpr (kFromText) {
    // The reader gets the raw text here and can tell that a key came twice:
    // `{"objective":"a","objective":"a"}` is refused on this route.
    read = rec::read_text<T>(text);
  } else {
    // Parsing to a value settles repeated keys before the reader runs, so
    // `{"objective":"a","objective":"b"}` reaches it with just the later "b".
    auto parsed = qiv::parse_json(text);
    // The prefix keeps a mistyped sample from passing as a reader's error: a row that expects a
    // reader's message can't match a text that begins this way.
    if (!parsed) return "parse error: " + parsed.error().message;
    read = rec::read<T>(*parsed);
  }
  // Reader errors go out without a prefix, so the tables hold the complete message and a change of
  // a single character shows up.
  if (!read) return read.error().message;
  // Writing can fail too, hence the separate prefix below. Writing back also exposes defaults,
  // dropped keys and field order in one string, with no need to compare structs member by member.
  auto written = rec::try_write_text(*read);
  if (!written) return "write error: " + written.error().message;
  // The prefix keeps a written value apart from an error text: an empty `std::optional<Budget>`
  // comes out as `ok null`.
  return "ok " + *written;
}

// The views own nothing, so what they point at must outlive the table. The rows below use string
// literals, which last for the whole program.
struct Case {
  // A label for failure output. The type that is really read is fixed by `read`, so the two have
  // to be kept in step by hand.
  std::string_view form;
  // A plain function pointer hides the type argument, so `outcome<Budget>` and
  // `outcome<std::optional<Budget>>` can stand in one array.
  std::string (*read)(std::string_view);
  std::string_view input;
  std::string_view expected;
};

// Uses a non-fatal check, so one failing row doesn't hide the rows after it.
void run(std::span<const Case> cases) {
  for (const auto& c : cases) {
    // The rows share a single check line, so without this trace a failure wouldn't say which row
    // it came from. The copies are there for `+`, which needs an owning string to build on.
    SCOPED_TRACE(std::string(c.form) + " " + std::string(c.input));
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

// Every error text of a failed read, read from parsed values.
TEST(RecordRead, ErrorTexts) {
  // In array form a field's place is its index in the form's table, and a short array reports the
  // index where reading stopped. `["r"]` for RuleBinding fills index 0, lets `version` default at
  // 1 and stops at the required `scope`, hence length 2 though one element was given. Too long an
  // array reports its full length, such as 17 for the 16 fields of TaskSpec. An internally tagged
  // union takes its tag off first: `["agent","a","b"]` leaves 2 elements for 1 field. Several
  // width rows sit just past a limit, such as 65536 for a u16.
  static const Case cases[] = {
      // Neither object nor array.
      {"Budget", outcome<Budget>, "5", "invalid type: integer `5`, expected struct Budget"},
      {"Budget", outcome<Budget>, "-1", "invalid type: integer `-1`, expected struct Budget"},
      {"Budget", outcome<Budget>, "1.5", "invalid type: floating point `1.5`, expected struct Budget"},
      {"Budget", outcome<Budget>, "\"x\"", "invalid type: string \"x\", expected struct Budget"},
      {"Budget", outcome<Budget>, "null", "invalid type: null, expected struct Budget"},
      {"Budget", outcome<Budget>, "true", "invalid type: boolean `true`, expected struct Budget"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o","budget":"big"})",
       "invalid type: string \"big\", expected struct Budget"},

      // Missing fields: the first required one in declaration order.
      {"TaskSpec", outcome<TaskSpec>, "{}", "missing field `objective`"},
      {"RuleRef", outcome<RuleRef>, R"({"set":"s","id":"r"})", "missing field `version`"},
      {"RuleRef", outcome<RuleRef>, R"({"id":"r"})", "missing field `set`"},
      {"Call", outcome<Call>, R"({"risk":"read","action":"a"})", "missing field `input`"},

      // Values of the wrong kind; null only stands for none.
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":null})", "invalid type: null, expected a string"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o","context":null})", "invalid type: null, expected a string"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o","images":null})", "invalid type: null, expected a sequence"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o","rules":{}})", "invalid type: map, expected a sequence"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o","person":null})", "invalid type: null, expected a boolean"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o","reply":1})", "invalid type: integer `1`, expected a boolean"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o","artifacts":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {"Maps", outcome<Maps>, R"({"sorted":[]})", "invalid type: sequence, expected a map"},

      // Integer widths.
      {"Widths", outcome<Widths>, R"({"u16":65536})", "invalid value: integer `65536`, expected u16"},
      {"Widths", outcome<Widths>, R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"Widths", outcome<Widths>, R"({"u32":-1})", "invalid value: integer `-1`, expected u32"},
      {"Widths", outcome<Widths>, R"({"u64":-1})", "invalid value: integer `-1`, expected u64"},
      {"Widths", outcome<Widths>, R"({"count":-1})", "invalid value: integer `-1`, expected usize"},
      {"Budget", outcome<Budget>, R"({"max_steps":-1})", "invalid value: integer `-1`, expected usize"},
      {"Budget", outcome<Budget>, R"({"max_model_calls":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"Widths", outcome<Widths>, R"({"i64":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"Widths", outcome<Widths>, R"({"u32":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"Widths", outcome<Widths>, R"({"u64":1e0})", "invalid type: floating point `1.0`, expected u64"},
      {"Widths", outcome<Widths>, R"({"count":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"Widths", outcome<Widths>, R"({"i64":"5"})", "invalid type: string \"5\", expected i64"},
      {"Widths", outcome<Widths>, R"({"u16":null})", "invalid type: null, expected u16"},
      {"Widths", outcome<Widths>, R"({"f64":true})", "invalid type: boolean `true`, expected f64"},
      {"RuleBinding", outcome<RuleBinding>, R"({"ruleset":"r","version":-1,"scope":["task","t"]})",
       "invalid value: integer `-1`, expected u32"},

      // Array forms.
      {"TaskSpec", outcome<TaskSpec>, "[]", "invalid length 0, expected struct TaskSpec with 16 elements"},
      {"TaskSpec", outcome<TaskSpec>, R"(["o","",[],[],null,null,null,[],null,null,null,null,false,false,false,[],1])",
       "invalid length 17, expected fewer elements in array"},
      {"Budget", outcome<Budget>, "[1,2,3,4,5,6]", "invalid length 6, expected fewer elements in array"},
      {"Ping", outcome<Ping>, "[]", "invalid length 0, expected struct Ping with 1 element"},
      {"RuleBinding", outcome<RuleBinding>, "[]", "invalid length 0, expected struct RuleBinding with 3 elements"},
      {"RuleBinding", outcome<RuleBinding>, R"(["r"])", "invalid length 2, expected struct RuleBinding with 3 elements"},
      {"ToolCallRecord", outcome<ToolCallRecord>, R"(["i","a"])",
       "invalid length 2, expected struct ToolCallRecord with 7 elements"},
      // Fields 3 and 4 are defaulted: arrays of 3, 4 and 5 all fail at field 5.
      {"ToolCallRecord", outcome<ToolCallRecord>, R"(["i","a",null])",
       "invalid length 5, expected struct ToolCallRecord with 7 elements"},
      {"ToolCallRecord", outcome<ToolCallRecord>, R"(["i","a",null,"s"])",
       "invalid length 5, expected struct ToolCallRecord with 7 elements"},
      {"ToolCallRecord", outcome<ToolCallRecord>, R"(["i","a",null,"s","v"])",
       "invalid length 5, expected struct ToolCallRecord with 7 elements"},

      // Unknown keys where the form refuses them.
      {"Ping", outcome<Ping>, R"({"request":"r","x":1})", "unknown field `x`, expected `request`"},
      {"Quota", outcome<Quota>, R"({"count":1,"extra":0,"window_ms":2})",
       "unknown field `extra`, expected `count` or `window_ms`"},
      {"Call", outcome<Call>, R"({"action":"a","note":{},"input":null,"risk":"read"})",
       "unknown field `note`, expected one of `action`, `input`, `risk`, `usage`"},

      // Enumerations of plain names.
      {"Call", outcome<Call>, R"({"action":"a","input":1,"risk":"Read"})",
       "unknown variant `Read`, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {"Call", outcome<Call>, R"({"action":"a","input":1,"risk":{"read":null,"mutate":null}})",
       "invalid value: map, expected map with a single key"},
      {"Call", outcome<Call>, R"({"action":"a","input":1,"risk":{}})",
       "invalid value: map, expected map with a single key"},
      {"Call", outcome<Call>, R"({"action":"a","input":1,"risk":5})", "invalid type: integer `5`, expected string or map"},
      {"Call", outcome<Call>, R"({"action":"a","input":1,"risk":{"read":1}})", "invalid type: integer `1`, expected unit"},
      {"Call", outcome<Call>, R"({"action":"a","input":1,"risk":{"bold":null}})",
       "unknown variant `bold`, expected one of `read`, `device_read`, `observe`, `mutate`"},
      {"Goal", outcome<Goal>, R"({"request":"r","kind":"other"})",
       "unknown variant `other`, expected `result` or `message`"},
      {"Only", outcome<Only>, R"("two")", "unknown variant `two`, expected `one`"},
      {"Never", outcome<Never>, R"("x")", "unknown variant `x`, there are no variants"},

      // Internally tagged unions.
      {"WorkTarget", outcome<WorkTarget>, R"("agent")",
       "invalid type: string \"agent\", expected internally tagged enum WorkTarget"},
      {"WorkTarget", outcome<WorkTarget>, R"({"name":"x"})", "missing field `kind`"},
      {"WorkTarget", outcome<WorkTarget>, "[]", "missing field `kind`"},
      {"WorkTarget", outcome<WorkTarget>, R"({"kind":"team"})", "unknown variant `team`, expected `general` or `agent`"},
      {"WorkTarget", outcome<WorkTarget>, R"({"kind":1,"name":"x"})", "invalid type: integer `1`, expected variant identifier"},
      {"WorkTarget", outcome<WorkTarget>, R"([1,"x"])", "invalid type: integer `1`, expected variant identifier"},
      {"WorkTarget", outcome<WorkTarget>, R"({"kind":"agent"})", "missing field `name`"},
      {"WorkTarget", outcome<WorkTarget>, R"(["agent"])",
       "invalid length 0, expected struct variant WorkTarget::Agent with 1 element"},
      {"WorkTarget", outcome<WorkTarget>, R"(["general"])",
       "invalid length 0, expected struct variant WorkTarget::General with 1 element"},
      {"WorkTarget", outcome<WorkTarget>, R"(["agent","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {"StepAction", outcome<StepAction>, R"({"type":"note","text":"t","x":1})", "unknown field `x`, expected `text`"},
      {"StepAction", outcome<StepAction>, R"({"x":1,"type":"stop"})", "unknown field `x`, there are no fields"},
      {"StepAction", outcome<StepAction>, R"({"type":"agent","prompt":"p","extra":1,"target":{"kind":"general"}})",
       "unknown field `extra`, expected one of `target`, `prompt`, `inputs`"},
      {"StepAction", outcome<StepAction>, R"(["wait",1])", "invalid length 1, expected 0 elements in sequence"},
      {"StepAction", outcome<StepAction>, R"(["stop",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {"StepAction", outcome<StepAction>, R"(["agent",{"kind":"general"},"p",[],9])",
       "invalid length 4, expected 3 elements in sequence"},
      // Within a variant's held-back content a nested tag may be a variant index.
      {"StepAction", outcome<StepAction>, R"({"type":"agent","target":{"kind":2},"prompt":"p"})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"StepAction", outcome<StepAction>, R"({"type":"agent","target":{"kind":-1},"prompt":"p"})",
       "invalid type: integer `-1`, expected variant identifier"},

      // Externally tagged unions.
      {"ArtifactKind", outcome<ArtifactKind>, R"("other")", "invalid type: unit variant, expected newtype variant"},
      {"ArtifactKind", outcome<ArtifactKind>, R"({"other":5})", "invalid type: integer `5`, expected a string"},
      {"ArtifactKind", outcome<ArtifactKind>, R"({"text":1})", "invalid type: integer `1`, expected unit"},
      {"ArtifactKind", outcome<ArtifactKind>, R"("video")",
       "unknown variant `video`, expected one of `text`, `image`, `other`"},
      {"ArtifactKind", outcome<ArtifactKind>, R"({"text":null,"image":null})",
       "invalid value: map, expected map with a single key"},
      {"ArtifactKind", outcome<ArtifactKind>, "{}", "invalid value: map, expected map with a single key"},
      {"ArtifactKind", outcome<ArtifactKind>, "7", "invalid type: integer `7`, expected string or map"},

      // Adjacently tagged unions.
      {"RuleScope", outcome<RuleScope>, R"({"scope":"project"})", "missing field `id`"},
      {"RuleScope", outcome<RuleScope>, R"({"id":"p1"})", "missing field `scope`"},
      {"RuleScope", outcome<RuleScope>, "{}", "missing field `scope`"},
      {"RuleScope", outcome<RuleScope>, R"({"scope":"team","id":"x"})",
       "unknown variant `team`, expected one of `project`, `agent`, `task`"},
      {"RuleScope", outcome<RuleScope>, R"({"id":"x","scope":"team"})",
       "unknown variant `team`, expected one of `project`, `agent`, `task`"},
      {"RuleScope", outcome<RuleScope>, R"({"scope":"agent","id":5})", "invalid type: integer `5`, expected a string"},
      {"RuleScope", outcome<RuleScope>, R"({"scope":1,"id":"a"})", "invalid type: integer `1`, expected variant identifier"},
      {"RuleScope", outcome<RuleScope>, "[]", "invalid length 0, expected adjacently tagged enum RuleScope"},
      {"RuleScope", outcome<RuleScope>, R"(["agent"])", "invalid length 1, expected adjacently tagged enum RuleScope"},
      {"RuleScope", outcome<RuleScope>, R"(["agent","a","b"])", "invalid length 3, expected fewer elements in array"},
      {"RuleScope", outcome<RuleScope>, R"("agent")",
       "invalid type: string \"agent\", expected adjacently tagged enum RuleScope"},

      // A record with a flattened union.
      {"OrchEvent", outcome<OrchEvent>, R"([1,2,"p"])", "invalid type: sequence, expected struct OrchEvent"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":1,"at_ms":2,"type":"task_queued","task":"t","reason":"r"})",
       "missing field `project`"},
      {"OrchEvent", outcome<OrchEvent>, R"({"at_ms":2})", "missing field `seq`"},
      {"OrchEvent", outcome<OrchEvent>, R"({"type":"bogus","seq":1,"at_ms":1})", "missing field `project`"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":1,"at_ms":2,"project":"p"})", "missing field `type`"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":-1,"at_ms":2,"project":"p","type":"heartbeat"})",
       "invalid value: integer `-1`, expected u64"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":1,"at_ms":2,"project":"p","type":4})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":1,"at_ms":2,"project":"p","type":"Task_queued"})",
       "unknown variant `Task_queued`, expected one of `task_queued`, `task_created`, `rules_applied`, `heartbeat`"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":1,"at_ms":2,"project":"p","type":true})",
       "invalid type: boolean `true`, expected variant identifier"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":1,"at_ms":2,"project":"p","type":"task_queued","task":"t"})",
       "missing field `reason`"},
      // A record inside held-back content says how many elements it took.
      {"OrchEvent", outcome<OrchEvent>,
       R"({"seq":1,"at_ms":2,"project":"p","type":"rules_applied","task":"t","applied":[["s",1,"r","x"]],"held_back":0})",
       "invalid length 4, expected 3 elements in sequence"},
      {"RuleRef", outcome<RuleRef>, R"(["s",1,"r","x"])", "invalid length 4, expected fewer elements in array"},
      {"OrchEvent", outcome<OrchEvent>,
       R"({"seq":1,"at_ms":2,"project":"p","type":"rules_applied","task":"t","applied":[],"held_back":-3})",
       "invalid value: integer `-3`, expected usize"},

      // A failure deep inside nested lists and records is the outer record's.
      {"TaskSpec", outcome<TaskSpec>,
       R"({"objective":"o","rules":[{"ruleset":"a","scope":{"scope":"task","id":"t"}},)"
       R"({"ruleset":"b","scope":{"scope":"agent","id":5}}]})",
       "invalid type: integer `5`, expected a string"},
      {"Maps", outcome<Maps>, R"({"sorted":{"a":1,"b":-1}})", "invalid value: integer `-1`, expected u32"},
  };
  // These rows also fix the order of checks. The OrchEvent with type `bogus` and no project must
  // report the missing `project`, so the record's own fields are settled before the flattened
  // union looks at its tag.
  run(cases);
}

// What reads, and how it is written back: defaults filled in, keys in
// declaration order, unknown keys gone, maps ordered by their rule.
TEST(RecordRead, ReadsAndWritesBack) {
  // Results are compared as text, so key order and number form count. In Goal an empty
  // `follow_ups`, a zero `earlier` and the kind `result` drop out, leaving `{"request":"r"}`,
  // while an absent `budget` in TaskSpec is still written as null: each field's omit rule decides.
  // `device_read` comes back as `observe`, since an extra spelling is read but not written, and 6
  // in a double field comes back as `6.0`. The list of u32 holding -2 is the one row here that
  // ends in an error.
  static const Case cases[] = {
      {"Budget", outcome<Budget>, "{}",
       R"(ok {"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null})"},
      {"Budget", outcome<Budget>, "[]",
       R"(ok {"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null})"},
      {"Budget", outcome<Budget>, R"({"max_tokens":4294967296,"max_steps":18446744073709551615,"x":[{}]})",
       R"(ok {"max_steps":18446744073709551615,"max_tokens":4294967296,"max_model_calls":null,"timeout_secs":null,"max_delegations":null})"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"o"})",
       R"(ok {"objective":"o","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,"rules":[]})"},
      {"TaskSpec", outcome<TaskSpec>, R"(["o"])",
       R"(ok {"objective":"o","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,"rules":[]})"},
      {"TaskSpec", outcome<TaskSpec>,
       R"({"unknown":{"a":[1]},"budget":{},"max_attempts":null,"item":null,"reply":false,"images":[],"objective":"o"})",
       R"(ok {"objective":"o","context":"","artifacts":[],"after":[],"budget":{"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,"max_delegations":null},"max_attempts":null,"rules":[]})"},
      {"ToolCallRecord", outcome<ToolCallRecord>, R"(["i","a",true,"s","v",-5])",
       R"(ok {"id":"i","action":"a","ok":true,"summary":"s","invocation":"v","duration_ms":-5,"reused":false})"},
      {"Widths", outcome<Widths>, R"([65535,4294967295,18446744073709551615,4,-9223372036854775808,6])",
       R"(ok {"u16":65535,"u32":4294967295,"u64":18446744073709551615,"count":4,"i64":-9223372036854775808,"f64":6.0})"},
      {"Call", outcome<Call>, R"({"action":"a","input":null,"risk":"device_read","usage":null})",
       R"(ok {"action":"a","input":null,"risk":"observe","usage":{"turns":0,"measured":true}})"},
      {"Call", outcome<Call>, R"(["a",{"b":[1.5,"c"]},{"mutate":null}])",
       R"(ok {"action":"a","input":{"b":[1.5,"c"]},"risk":"mutate","usage":{"turns":0,"measured":true}})"},
      {"Goal", outcome<Goal>, R"({"request":"r","follow_ups":[],"earlier":0,"kind":"result"})", R"(ok {"request":"r"})"},
      {"Goal", outcome<Goal>, R"({"kind":"message","earlier":2,"follow_ups":["f"],"request":"r"})",
       R"(ok {"request":"r","follow_ups":["f"],"earlier":2,"kind":"message"})"},
      {"WorkTarget", outcome<WorkTarget>, R"({"name":"a","kind":"agent"})", R"(ok {"kind":"agent","name":"a"})"},
      {"WorkTarget", outcome<WorkTarget>, R"({"kind":"general"})", R"(ok {"kind":"general","model":null})"},
      {"WorkTarget", outcome<WorkTarget>, R"(["general","m"])", R"(ok {"kind":"general","model":"m"})"},
      {"StepAction", outcome<StepAction>, R"({"x":1,"type":"wait"})", R"(ok {"type":"wait"})"},
      {"StepAction", outcome<StepAction>, R"(["agent",{"kind":"general"},"p"])",
       R"(ok {"type":"agent","target":{"kind":"general","model":null},"prompt":"p","inputs":[]})"},
      {"StepAction", outcome<StepAction>, R"({"type":"agent","target":{"kind":1,"name":"n"},"prompt":"p"})",
       R"(ok {"type":"agent","target":{"kind":"agent","name":"n"},"prompt":"p","inputs":[]})"},
      {"ArtifactKind", outcome<ArtifactKind>, R"({"image":null})", R"(ok "image")"},
      {"ArtifactKind", outcome<ArtifactKind>, R"({"other":"pdf"})", R"(ok {"other":"pdf"})"},
      {"RuleScope", outcome<RuleScope>, R"({"id":"p1","scope":"project"})", R"(ok {"scope":"project","id":"p1"})"},
      {"RuleScope", outcome<RuleScope>, R"(["agent","a1"])", R"(ok {"scope":"agent","id":"a1"})"},
      {"RuleScope", outcome<RuleScope>, R"({"scope":"task","id":"t1","note":1})", R"(ok {"scope":"task","id":"t1"})"},
      {"RuleBinding", outcome<RuleBinding>, R"({"ruleset":"r","scope":["task","t"]})",
       R"(ok {"ruleset":"r","version":null,"scope":{"scope":"task","id":"t"}})"},
      {"RuleBinding", outcome<RuleBinding>, R"({"ruleset":"r","version":4294967295,"scope":["task","t"]})",
       R"(ok {"ruleset":"r","version":4294967295,"scope":{"scope":"task","id":"t"}})"},
      {"OrchEvent", outcome<OrchEvent>, R"({"task":"t","type":"task_queued","reason":"r","project":"p","at_ms":2,"seq":1})",
       R"(ok {"seq":1,"at_ms":2,"project":"p","type":"task_queued","task":"t","reason":"r"})"},
      {"OrchEvent", outcome<OrchEvent>, R"({"seq":1,"at_ms":2,"project":"p","type":3,"extra":[1]})",
       R"(ok {"seq":1,"at_ms":2,"project":"p","type":"heartbeat"})"},
      {"OrchEvent", outcome<OrchEvent>,
       R"({"seq":1,"at_ms":2,"project":"p","type":1,"task":"t","target":{"kind":1,"name":"n"}})",
       R"(ok {"seq":1,"at_ms":2,"project":"p","type":"task_created","task":"t","target":{"kind":"agent","name":"n"},"parent":null})"},
      {"Maps", outcome<Maps>, R"({"sorted":{"b":2,"a":1,"B":3},"ordered":{"z":1,"y":{"k":1.0}}})",
       R"(ok {"sorted":{"B":3,"a":1,"b":2},"ordered":{"z":1,"y":{"k":1.0}}})"},
      {"Only", outcome<Only>, R"({"one":null})", R"(ok "one")"},
      {"vector<u32>", outcome<std::vector<std::uint32_t>>, "[1,4294967295]", "ok [1,4294967295]"},
      {"vector<u32>", outcome<std::vector<std::uint32_t>>, "[1,-2]", "invalid value: integer `-2`, expected u32"},
      {"optional<Budget>", outcome<std::optional<Budget>>, "null", "ok null"},
      {"map<RuleScope>", outcome<std::map<std::string, RuleScope>>, R"({"b":["task","t"],"a":{"id":"p","scope":"project"}})",
       R"(ok {"a":{"scope":"project","id":"p"},"b":{"scope":"task","id":"t"}})"},
  };
  // An integer tag is accepted in the rows where the union sits in held-back content: `"type":3`
  // picks the fourth variant, `heartbeat`, and `"kind":1` the second, `agent`. At the top level of
  // a WorkTarget the same integer is an error, as the ErrorTexts table shows.
  run(cases);
}

// Read from text, a field given twice is refused; read from a parsed value,
// the later value stands.
TEST(RecordRead, RepeatedKeys) {
  // Rows with `true` go through `rec::read_text`. Some repeat an equal value, such as
  // `"max_steps":1` twice, so the refusal rests on the key and not on a conflict. In the Maps row
  // `sorted` comes back by key, a before b, with b holding the later 2. `ordered` leaves x in
  // front of y, where it first stood, but with the later value, whose own repeated k gives 3.
  static const Case cases[] = {
      {"TaskSpec", outcome<TaskSpec, true>, R"({"objective":"a","objective":"a"})", "duplicate field `objective`"},
      {"TaskSpec", outcome<TaskSpec>, R"({"objective":"a","objective":"b"})",
       R"(ok {"objective":"b","context":"","artifacts":[],"after":[],"budget":null,"max_attempts":null,"rules":[]})"},
      {"TaskSpec", outcome<TaskSpec, true>, R"({"objective":"o","budget":{"max_steps":1,"max_steps":1}})",
       "duplicate field `max_steps`"},
      {"OrchEvent", outcome<OrchEvent, true>, R"({"seq":1,"seq":1,"at_ms":2,"project":"p","type":"heartbeat"})",
       "duplicate field `seq`"},
      {"OrchEvent", outcome<OrchEvent, true>,
       R"({"seq":1,"at_ms":2,"project":"p","type":"task_queued","task":"t","task":"t","reason":"r"})",
       "duplicate field `task`"},
      {"OrchEvent", outcome<OrchEvent, true>, R"({"seq":1,"at_ms":2,"project":"p","type":"heartbeat","type":"heartbeat"})",
       "duplicate field `type`"},
      {"WorkTarget", outcome<WorkTarget, true>, R"({"kind":"agent","name":"a","kind":"agent"})", "duplicate field `kind`"},
      {"RuleScope", outcome<RuleScope, true>, R"({"scope":"agent","id":"a","scope":"task"})", "duplicate field `scope`"},
      {"RuleScope", outcome<RuleScope, true>, R"({"scope":"agent","scope":"task","id":"a"})", "duplicate field `scope`"},
      {"RuleScope", outcome<RuleScope, true>, R"({"id":"a","id":"b","scope":"agent"})", "duplicate field `id`"},
      {"RuleScope", outcome<RuleScope, true>, R"({"id":"a","scope":"agent","id":"b"})", "duplicate field `id`"},
      // Maps and any-value fields keep the later value at the first position.
      {"Maps", outcome<Maps, true>, R"({"sorted":{"b":1,"a":1,"b":2},"ordered":{"x":1,"y":2,"x":{"k":1,"k":3}}})",
       R"(ok {"sorted":{"a":1,"b":2},"ordered":{"x":{"k":3},"y":2}})"},
      {"Call", outcome<Call, true>, R"({"action":"a","input":[{"a":1,"b":2,"a":3}],"risk":"read"})",
       R"(ok {"action":"a","input":[{"a":3,"b":2}],"risk":"read","usage":{"turns":0,"measured":true}})"},
  };
  // RuleScope is repeated in several orders because its content may arrive before the tag that
  // says how to read it, and the repeat must be caught either way.
  run(cases);
}

// A syntax error has to come through `rec::read_text` unchanged. The expected message is taken
// from `qiv::parse_json` on the same text, so the parser's wording can change without touching
// this test.
TEST(RecordRead, TextSyntaxErrorIsTheParsers) {
  // The key is a real field of TaskSpec and just its value is missing, so the error can only be
  // one of syntax.
  const std::string_view text = R"({"objective": })";
  auto read = rec::read_text<TaskSpec>(text);
  // Fatal, because calling `error()` on a result that holds a value is undefined behaviour; the
  // same goes for the check on `parsed`.
  ASSERT_FALSE(read);
  auto parsed = qiv::parse_json(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(read.error().message, parsed.error().message);
  // Both messages could lose their position and still agree, so it is checked on its own. The text
  // has one line, which fixes the line number; the column is left open.
  EXPECT_NE(read.error().message.find(" at line 1 column "), std::string::npos);
}

// The record reader adds nothing to a timestamp error: the message must equal what the timestamp
// function returns for the same value. The two fields go through different functions, so each is
// made to fail in turn.
TEST(RecordRead, TimestampFormsTakeTheTimestampReadersErrors) {
  // `at_nine` is an empty array here, yet the error looked for is the one for the integer in `at`,
  // the field declared first.
  auto bad_text = rec::read<Stamped>(Json{{"at", 5}, {"at_nine", Json::array()}});
  ASSERT_FALSE(bad_text);
  // Calling `error()` without a check relies on the integer 5 being refused by this function as
  // well.
  EXPECT_EQ(bad_text.error().message, qiv::timestamp_from_json(Json(5)).error());

  // `at` holds a good text this time, so the failure has to come from `at_nine` and its array of
  // one element.
  auto bad_array = rec::read<Stamped>(Json{{"at", "2025-03-01T12:00:00Z"}, {"at_nine", Json::array({2025})}});
  ASSERT_FALSE(bad_array);
  EXPECT_EQ(bad_array.error().message, qiv::timestamp_from_json_array(Json::array({2025})).error());
}

// Covers the places where the signedness of an integer could matter: field widths, a double field,
// a variant index and a single value read without a record. The Widths fields not given here are
// left to their defaults.
TEST(RecordRead, HandBuiltValuesWithSignedIntegers) {
  // Integers built in C++ are signed JSON numbers; they read like parsed ones.
  auto widths = rec::read<Widths>(Json{{"u16", 7}, {"count", 8}, {"f64", -2}});
  // The message after `<<` is evaluated only when the check fails, so `error()` isn't called on a
  // good result.
  ASSERT_TRUE(widths) << widths.error().message;
  EXPECT_EQ(widths->u16, 7);
  // `count` is unsigned and 64 bits wide, hence the `u` suffix, which avoids comparing signed with
  // unsigned. `u16` above promotes to int and needs none.
  EXPECT_EQ(widths->count, 8u);
  // A double field takes an integer, here a negative one, and converts it; a boolean in the same
  // field is refused in the ErrorTexts table.
  EXPECT_EQ(widths->f64, -2.0);
  // The tag is matched by position, counted from 0 in the variants table: 3 is `heartbeat`, which
  // has no fields that the input would have to supply.
  auto event = rec::read<OrchEvent>(Json{{"seq", 1}, {"at_ms", 2}, {"project", "p"}, {"type", 3}});
  ASSERT_TRUE(event) << event.error().message;
  // The alternatives of EventKind stand in the same order as its variants table, so the number
  // given as `type` is also the index of the alternative held.
  EXPECT_EQ(event->kind.index(), 3u);
  // The second argument sets the name shown in the message to `usize`; the C++ type is the same as
  // that of a plain u64.
  const auto count = rec::read<std::uint64_t, rec::usize>(Json(-1));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "invalid value: integer `-1`, expected usize");
}

}  // namespace

namespace nested_defaults {
// The defaults here are 0 and true. Outer starts its member from 7 and false, so both members
// differ and a result shows which source it came from.
struct Inner {
  std::uint32_t count = 0;
  bool measured = true;
};
struct Outer {
  Inner inner{7, false};  // the owner starts its member from other values
};
}  // namespace nested_defaults

// Stands outside `nested_defaults` because a template can be specialised only from a namespace
// that encloses it. In the body, `Table`, `defaulted` and `always` are found without
// qualification, since the class belongs to `qiv::rec`. It has to come before the first read of an
// Inner, which would otherwise instantiate the general template.
template <>
struct qiv::rec::Form<nested_defaults::Inner> {
  using T = nested_defaults::Inner;
  static constexpr std::string_view name = "Inner";
  // Both fields may be absent, so `{"count":2}` is enough input for an Inner.
  static constexpr auto fields = Table{defaulted("count", &T::count, always),
                                       defaulted("measured", &T::measured, always)};
};
template <>
struct qiv::rec::Form<nested_defaults::Outer> {
  using T = nested_defaults::Outer;
  static constexpr std::string_view name = "Outer";
  // With `defaulted`, a missing `inner` leaves what a new Outer already holds.
  static constexpr auto fields = Table{defaulted("inner", &T::inner, always)};
};

// A nested object is not laid over the value the owner already holds: members it leaves out take
// the defaults of the nested type. The owner's own initialiser counts when the key is missing
// altogether.
TEST(RecordNested, PresentNestedRecordTakesItsOwnDefaultsNotTheOwners) {
  auto present = qiv::rec::read_text<nested_defaults::Outer>(R"({"inner":{"count":2}})");
  ASSERT_TRUE(present.has_value()) << present.error().message;
  EXPECT_EQ(present->inner.count, 2u);
  // The deciding check: `measured` isn't in the input, so true must come from Inner. Filling in
  // Outer's existing member would have left false.
  EXPECT_TRUE(present->inner.measured);

  // With no `inner` key there is nothing nested to read, so 7 and false from Outer's initialiser
  // stand.
  auto absent = qiv::rec::read_text<nested_defaults::Outer>("{}");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->inner.count, 7u);
  EXPECT_FALSE(absent->inner.measured);
}
