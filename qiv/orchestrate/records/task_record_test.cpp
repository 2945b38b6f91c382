/*
 * Checks how a TaskRecord is written to JSON and read back: key order, keys left out, defaults and
 * the exact error texts. minimal_task and full_task supply the records, and kAlwaysWritten and
 * kAllKeys the keys each must produce. Many of the tests write one of these records, change the
 * JSON and read it again. The array tests build their input from the full record in the order of
 * kAllKeys, so that list also fixes the array layout.
 */
#include "qiv/orchestrate/records/task_record.hpp"

#include <gtest/gtest.h>

#include "qiv/orchestrate/records/assignment.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::read_error;
using testing::read_ok;

// Sets the required members except origin, which keeps its external default. The members that may
// be left out are untouched, so the written form has just the keys that are always there.
TaskRecord minimal_task() {
  TaskRecord t;
  t.id = "t1";
  t.project = "p1";
  t.owner = "writer";
  t.objective = "Write the notes";
  t.state = TaskState::pending;
  t.created_ms = 5;
  return t;
}

// Every member set, each to a value other than its default.
TaskRecord full_task() {
  // waits_turn is left alone: it has no entry in the field table, so reading the JSON back could
  // not restore it. A member added to the table needs a value here and its key in kAllKeys, or the
  // test of the full record fails.
  TaskRecord t = minimal_task();
  t.handoff_key = "h";
  t.submission = "wr-1";
  t.run = "run-1";
  t.execution_scope = "scope-1";
  t.execution_step = "step-1";
  t.execution_owner = "owner-1";
  t.conversation = "c1";
  t.thread = "th1";
  t.context = "ctx";
  t.origin = AgentOrigin{.agent = "lead", .task = "t0"};
  t.person = true;
  t.group_turn = true;
  t.images = {TaskImage{.path = "a.png", .sha256 = std::string(64, 'a'), .size = 3}};
  t.parent = "t0";
  t.children = {"t2"};
  t.after = {"t3"};
  t.inputs = {ArtifactRef{.id = "ar-1", .name = "in.txt", .kind = "text"}};
  t.state = TaskState::waiting;
  t.waiting_on = "t2";
  t.attempts = 2;
  t.max_attempts = 3;
  // A limit of 0 and not an absent one, since the two are written differently: 0 against null.
  t.budget.max_steps = 0;
  t.usage = Usage{.prompt_tokens = 900, .completion_tokens = 340, .model_calls = 2, .cost_micro_usd = 7, .asked = 1};
  t.result = "done";
  t.error = "none";
  t.outputs = {ArtifactRef{.id = "ar-2", .name = "out.txt", .kind = ""}};
  // The negative duration has to come through the round trip unchanged.
  t.tool_calls.push_back(ToolCallRecord{.id = "c1", .action = "files.read", .ok = true, .summary = "read",
                                        .invocation = "i1", .duration_ms = -5, .reused = false});
  t.rules = {RuleRef{.set = "style", .version = 3, .id = "r2"}};
  t.rules_held_back = 4;
  t.brief_tokens = 120;
  t.model = "m1";
  t.started_ms = 6;
  t.finished_ms = 9;
  t.run_ms = 3;
  t.pid = 4242;
  t.pid_start = 77;
  t.schedule = "s1";
  t.slot = 8;
  t.retry_delay_ms = 1000;
  t.retry_at_ms = 2000;
  t.item = "w1";
  t.report_to = "lead";
  t.reply = true;
  t.later = true;
  t.continues = "t-1";
  t.work = "wk";
  // The other flags default to false, but this one to true, so false is the value that shows it
  // was really read.
  t.reported = false;
  Question q;
  q.id = "q-1234abcd";
  q.request.action = "files.write";
  q.request.summary = "Writes a file";
  q.request.risk = RiskTier::mutate;
  q.request.input = json(R"({"path":"a.txt"})");
  q.request.class_ = "files.write";
  q.request.preview = R"(files.write(path="a.txt"))";
  q.asked_ms = 11;
  q.answer = ApprovalDecision::deny;
  t.question = q;
  t.decisions = {Decision{.key = "k", .decision = ApprovalDecision::allow_once, .attempt = 1, .carry = true}};
  return t;
}

// The 30 keys whose table entries are required or marked `always`, in table order. A new key of
// that sort goes in here as well as in kAllKeys; one that can be left out goes in kAllKeys alone.
const std::vector<std::string> kAlwaysWritten = {
    "id",         "project",       "owner",        "objective",  "context",      "origin",
    "parent",     "children",      "after",        "inputs",     "state",        "waiting_on",
    "attempts",   "max_attempts",  "budget",       "usage",      "result",       "error",
    "outputs",    "tool_calls",    "rules",        "rules_held_back", "brief_tokens", "model",
    "created_ms", "started_ms",    "finished_ms",  "run_ms",     "pid",          "reported"};

// All 54 keys in table order. full_task_array looks its values up by this list, so a name out of
// place would also hand values to the wrong fields in the array tests.
const std::vector<std::string> kAllKeys = {
    "id",           "project",        "owner",           "handoff_key",   "submission",   "run",
    "execution_scope", "execution_step", "execution_owner", "conversation", "thread",      "objective",
    "context",      "origin",         "person",          "group_turn",    "images",       "parent",
    "children",     "after",          "inputs",          "state",         "waiting_on",   "attempts",
    "max_attempts", "budget",         "usage",           "result",        "error",        "outputs",
    "tool_calls",   "rules",          "rules_held_back", "brief_tokens",  "model",        "created_ms",
    "started_ms",   "finished_ms",    "run_ms",          "pid",           "pid_start",    "schedule",
    "slot",         "retry_delay_ms", "retry_at_ms",     "item",          "report_to",    "reply",
    "later",        "continues",      "work",            "reported",      "question",     "decisions"};

// The minimal task without the members a test leaves out.
Json minimal_without(std::initializer_list<std::string_view> left_out) {
  // Erasing has an effect just for keys in kAlwaysWritten, as the minimal record's JSON holds no
  // others.
  Json value = minimal_task().write_json();
  for (auto key : left_out) value.erase(std::string(key));
  return value;
}

// The literal also pins the nested forms: budget writes its absent limits as null, while usage
// leaves out its zero cost and asked. measured is false because the task starts from
// Usage::zero().
TEST(TaskRecordWrite, MinimalRecordHasTheThirtyAlwaysWrittenMembersInOrder) {
  const Json value = minimal_task().write_json();
  EXPECT_EQ(keys_of(value), kAlwaysWritten);
  EXPECT_EQ(print_json(value),
            R"({"id":"t1","project":"p1","owner":"writer","objective":"Write the notes","context":"",)"
            R"("origin":{"by":"external"},"parent":null,"children":[],"after":[],"inputs":[],"state":"pending",)"
            R"("waiting_on":null,"attempts":0,"max_attempts":1,"budget":{"max_steps":null,"max_tokens":null,)"
            R"("max_model_calls":null,"timeout_secs":null,"max_delegations":null},"usage":{"prompt_tokens":0,)"
            R"("completion_tokens":0,"cached_tokens":0,"model_calls":0,"tool_calls":0,"steps":0,"measured":false},)"
            R"("result":null,"error":null,"outputs":[],"tool_calls":[],"rules":[],"rules_held_back":0,)"
            R"("brief_tokens":0,"model":"","created_ms":5,"started_ms":null,"finished_ms":null,"run_ms":0,)"
            R"("pid":null,"reported":true})");
}

TEST(TaskRecordWrite, FullRecordHasAllFiftyFourMembersAndReadsBackEqual) {
  const TaskRecord task = full_task();
  const Json value = task.write_json();
  EXPECT_EQ(keys_of(value), kAllKeys);
  EXPECT_EQ(value["question"]["answer"], "deny");
  EXPECT_EQ(value["reported"], false);

  const auto back = TaskRecord::read_json(value);
  // Stops the test on a failed read, before *back is used below.
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(rec::equal(*back, task));
  // Comparing the printed text as well catches a difference in key order or form that comparing
  // the records could miss.
  EXPECT_EQ(print_json(back->write_json()), print_json(value));
}

// Leaves out members of several kinds: texts, numbers, a flag, a list, nested records and
// optionals. Those whose default is not simply zero or empty are max_attempts, reported and usage.
TEST(TaskRecordRead, MembersNotGivenTakeTheirDefaults) {
  const Json value = minimal_without({"context", "model", "reported", "max_attempts", "attempts", "usage", "budget",
                                      "children", "rules_held_back", "parent", "pid"});
  const TaskRecord task = read_ok<TaskRecord>(value);
  EXPECT_EQ(task.context, "");
  EXPECT_EQ(task.model, "");
  EXPECT_TRUE(task.reported);
  EXPECT_EQ(task.max_attempts, 1u);
  EXPECT_EQ(task.attempts, 0u);
  EXPECT_EQ(task.usage, Usage::zero());
  EXPECT_EQ(task.budget, Budget{});
  EXPECT_TRUE(task.children.empty());
  EXPECT_FALSE(task.parent);
  EXPECT_FALSE(task.pid);
  EXPECT_EQ(task.write_json()["reported"], true);
}

// The default depends on what is missing. Without the usage key a task gets Usage::zero(), which
// is not measured; with a usage object that only lacks measured, it is true.
TEST(TaskRecordRead, UsageWithoutMeasuredIsMeasuredInsideATask) {
  Json value = minimal_task().write_json();
  value["usage"] = json(
      R"({"prompt_tokens":1,"completion_tokens":2,"cached_tokens":0,"model_calls":1,"tool_calls":0,"steps":1})");
  EXPECT_TRUE(read_ok<TaskRecord>(value).usage.measured);
}

// These three keys are left out when absent, so a null that was read in is not written back: the
// key disappears from the next write.
TEST(TaskRecordRead, NullMeansAbsentForOptionalMembers) {
  Json value = minimal_task().write_json();
  value["handoff_key"] = nullptr;
  value["question"] = nullptr;
  value["slot"] = nullptr;
  const TaskRecord task = read_ok<TaskRecord>(value);
  EXPECT_FALSE(task.handoff_key);
  EXPECT_FALSE(task.question);
  EXPECT_FALSE(task.slot);
  EXPECT_FALSE(task.write_json().contains("handoff_key"));
}

// "Reported" differs in case from the real key, so the true that the minimal record wrote stays in
// force. The key list at the end shows that neither extra key is carried along.
TEST(TaskRecordRead, UnknownAndMisspeltMembersAreSkippedAndNotWrittenBack) {
  Json value = minimal_task().write_json();
  value["Reported"] = false;
  value["note"] = json(R"({"deep":[1,2]})");
  const TaskRecord task = read_ok<TaskRecord>(value);
  EXPECT_TRUE(task.reported);
  EXPECT_EQ(keys_of(task.write_json()), kAlwaysWritten);
}

// Each case spoils a valid record, so the error can come only from the change made. When two
// required members are missing, the one earlier in the table is named: id, not created_ms.
TEST(TaskRecordRead, Refusals) {
  struct Case {
    const char* what;
    Json value;
    std::string error;
  };
  // Replaces a key the minimal record has, or adds one it leaves out, such as images or person.
  auto with = [](std::string_view key, Json v) {
    Json value = minimal_task().write_json();
    value[std::string(key)] = std::move(v);
    return value;
  };
  // Null is refused for lists, flags and nested records, unlike for optional members, where it
  // means absent. 4294967296 is one more than the largest u32, 4294967295. The usage holding only
  // a text for prompt_tokens lacks five counters too, but the wrong type is reported first.
  const Case cases[] = {
      {"id and created_ms missing", minimal_without({"id", "created_ms"}), "missing field `id`"},
      {"state missing", minimal_without({"state"}), "missing field `state`"},
      {"origin missing", minimal_without({"origin"}), "missing field `origin`"},
      {"images null", with("images", nullptr), "invalid type: null, expected a sequence"},
      {"person null", with("person", nullptr), "invalid type: null, expected a boolean"},
      {"attempts too large", with("attempts", 4294967296ULL), "invalid value: integer `4294967296`, expected u32"},
      {"attempts negative", with("attempts", -1), "invalid value: integer `-1`, expected u32"},
      {"created_ms fractional", with("created_ms", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {"rules_held_back negative", with("rules_held_back", -1), "invalid value: integer `-1`, expected usize"},
      {"state unknown", with("state", "ready"),
       "unknown variant `ready`, expected one of `pending`, `queued`, `running`, `waiting`, `suspended`, `done`, "
       "`failed`, `cancelled`"},
      {"state as object of two", with("state", json(R"({"done":null,"failed":null})")),
       "invalid value: map, expected map with a single key"},
      {"usage null", with("usage", nullptr), "invalid type: null, expected struct Usage"},
      {"budget null", with("budget", nullptr), "invalid type: null, expected struct Budget"},
      {"tool_calls null", with("tool_calls", nullptr), "invalid type: null, expected a sequence"},
      {"origin tag as index", with("origin", json(R"({"by":1,"agent":"a1","task":"t1"})")),
       "invalid type: integer `1`, expected variant identifier"},
      {"origin as a string", with("origin", "external"),
       "invalid type: string \"external\", expected internally tagged enum Origin"},
      {"usage value fault before its missing field", with("usage", json(R"({"prompt_tokens":"x"})")),
       "invalid type: string \"x\", expected u64"},
      {"rule version as text", with("rules", json(R"([{"set":"style","version":"3","id":"r2"}])")),
       "invalid type: string \"3\", expected u32"},
      {"rule version missing", with("rules", json(R"([{"set":"style","id":"r2"}])")), "missing field `version`"},
      {"rule as a short array", with("rules", json(R"([["style",3]])")),
       "invalid length 2, expected struct RuleRef with 3 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<TaskRecord>(c.value), c.error) << c.what;
}

// Mixes both forms in one list. A triple is read as set, version, id, while an object's keys may
// come in another order. Version 0 is an ordinary value and is written out.
TEST(TaskRecordRead, RulesAreReadAsObjectsOrTriplesAndWrittenAsObjects) {
  Json value = minimal_task().write_json();
  value["rules"] = json(R"([{"id":"r2","version":3,"set":"style"},["house",0,"intro"]])");
  const TaskRecord task = read_ok<TaskRecord>(value);
  EXPECT_EQ(task.rules, (std::vector<RuleRef>{{"style", 3, "r2"}, {"house", 0, "intro"}}));
  EXPECT_EQ(print_json(task.write_json().at("rules")),
            R"([{"set":"style","version":3,"id":"r2"},{"set":"house","version":0,"id":"intro"}])");
}

// The object must have exactly one key, the state's name, here with a null value; the refusals
// above include one with two keys.
TEST(TaskRecordRead, StateAlsoReadsFromAnObjectHoldingItsName) {
  Json value = minimal_task().write_json();
  value["state"] = json(R"({"suspended":null})");
  EXPECT_EQ(read_ok<TaskRecord>(value).state, TaskState::suspended);
}

// Null is refused as well and does not read as a record full of defaults.
TEST(TaskRecordRead, NotAnObjectOrArray) {
  const std::pair<Json, std::string> cases[] = {
      {Json("t1"), "invalid type: string \"t1\", expected struct TaskRecord"},
      {Json(3), "invalid type: integer `3`, expected struct TaskRecord"},
      {Json(true), "invalid type: boolean `true`, expected struct TaskRecord"},
      {Json(), "invalid type: null, expected struct TaskRecord"},
  };
  for (const auto& [value, error] : cases) EXPECT_EQ(read_error<TaskRecord>(value), error);
}

// The full record's values in table order.
Json full_task_array() {
  // The lookup by key works because the full record leaves nothing out; the minimal one would lack
  // 24 of the 54 keys.
  Json array = Json::array();
  const Json value = full_task().write_json();
  for (const auto& key : kAllKeys) array.push_back(value[key]);
  return array;
}

// Also stops at the end of the array, so a larger n gives the full 54 elements.
Json first_elements(std::size_t n) {
  const Json all = full_task_array();
  Json array = Json::array();
  for (std::size_t i = 0; i < n && i < all.size(); ++i) array.push_back(all[i]);
  return array;
}

TEST(TaskRecordRead, ArrayForm) {
  struct Case {
    std::size_t length;
    std::string error;  // "" when it reads
  };
  // The length in an error is the index of the first required field the array does not reach,
  // which can be past its end. With 5 elements the fields at 5 to 10 may be absent, but objective
  // at 11 may not, so 11 is reported. With 12, context at 12 is passed over and origin at 13 is
  // missing. created_ms at 35 is the last required field, so 36 elements are enough.
  const Case cases[] = {
      {0, "invalid length 0, expected struct TaskRecord with 54 elements"},
      {5, "invalid length 11, expected struct TaskRecord with 54 elements"},
      {11, "invalid length 11, expected struct TaskRecord with 54 elements"},
      {12, "invalid length 13, expected struct TaskRecord with 54 elements"},
      {21, "invalid length 21, expected struct TaskRecord with 54 elements"},
      {35, "invalid length 35, expected struct TaskRecord with 54 elements"},
      {36, ""},
      {54, ""},
  };
  for (const auto& c : cases) {
    const auto read = TaskRecord::read_json(first_elements(c.length));
    // A successful read counts as an empty error text, so one comparison covers both outcomes.
    EXPECT_EQ(read ? std::string() : read.error().message, c.error) << c.length;
  }

  // One element past the table is refused and not skipped, unlike an unknown key in an object.
  Json longer = full_task_array();
  longer.push_back(1);
  EXPECT_EQ(read_error<TaskRecord>(longer), "invalid length 55, expected fewer elements in array");
}

TEST(TaskRecordRead, ArrayFormGivesTheRecordAndDefaultsPastItsEnd) {
  EXPECT_TRUE(rec::equal(read_ok<TaskRecord>(full_task_array()), full_task()));

  // The last of the 36 elements is created_ms, so its value of 5 shows that the positions line up.
  // The full record has started_ms 6, reported false and one decision, so the values checked below
  // can only be defaults.
  const TaskRecord short_one = read_ok<TaskRecord>(first_elements(36));
  EXPECT_EQ(short_one.created_ms, 5u);
  EXPECT_FALSE(short_one.started_ms);
  EXPECT_TRUE(short_one.reported);
  EXPECT_TRUE(short_one.decisions.empty());
}

// Reads one text by two routes, directly and through a parsed Json value, and requires equal
// records. Both reads are asserted before either result is dereferenced.
TEST(TaskRecordRead, ParsedValueAndTextGiveTheSameRecord) {
  const std::string text = print_json(full_task().write_json());
  const auto from_text = rec::read_text<TaskRecord>(text);
  const auto from_value = TaskRecord::read_json(json(text));
  ASSERT_TRUE(from_text) << from_text.error().message;
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_TRUE(rec::equal(*from_text, *from_value));
}

// Hands over a whole stored task, so the keys that Assignment has no member for must be skipped.
// The minimal task has no report_to key, which reads as absent and not as an error.
TEST(AssignmentForm, ReadsItsFiveMembersOutOfAStoredTask) {
  const auto assignment = read_ok<Assignment>(full_task().write_json());
  EXPECT_EQ(assignment.id, "t1");
  EXPECT_EQ(assignment.owner, "writer");
  EXPECT_EQ(assignment.parent, "t0");
  EXPECT_EQ(assignment.report_to, "lead");
  EXPECT_FALSE(read_ok<Assignment>(minimal_task().write_json()).report_to);
  EXPECT_EQ(read_error<Assignment>(Json("t1")), "invalid type: string \"t1\", expected struct Assignment");
}

}  // namespace
}  // namespace qiv::orchestrate
