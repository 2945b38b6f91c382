// Agent records with their specs and context reports, and the agent's
// conversation list entries.
#include "qiv/orchestrate/records/agent_record.hpp"

#include <gtest/gtest.h>

#include "qiv/core/digest.hpp"
#include "qiv/orchestrate/records/agent_thread.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"

namespace qiv::orchestrate {
namespace {

using testing::json;
using testing::keys_of;
using testing::parse_and_read;
using testing::parse_and_read_error;
using testing::read_error;
using testing::read_ok;

// The text is compared byte for byte because it feeds a digest: a moved key, a dropped null or an
// added space would give an unchanged spec a different hash.
TEST(AgentSpecForm, GoldenTextOfASpecWithNothingSet) {
  AgentSpec spec;
  spec.name = "a";
  // A new AgentSpec starts with tools set to ["*"], so the list has to be cleared before the text
  // can show "tools":[].
  spec.tools.clear();
  const std::string text = rec::write_text(spec);
  EXPECT_EQ(text,
            R"({"name":"a","role":"","instructions":"","model":null,"tools":[],"delegates_to":[],"allow_mutate":false,)"
            R"("parent":null,"budget":{"max_steps":null,"max_tokens":null,"max_model_calls":null,"timeout_secs":null,)"
            R"("max_delegations":null},"diagrams":false,"planner":null,"critic":null})");
  EXPECT_EQ(text.size(), 275u);
  // Writing text directly and printing the written value must give identical bytes, otherwise a
  // digest would depend on which route produced the text.
  EXPECT_EQ(print_json(rec::write_value(spec)), text);
}

// Model, parent, planner and critic are none here and still appear as null, while profile_name is
// dropped when none. That difference in the field table is what makes the count twelve instead of
// thirteen.
TEST(AgentSpecForm, OnlyANameReadsWithDefaultsAndWritesTwelveKeys) {
  const auto spec = parse_and_read<AgentSpec>(R"({"name":"writer"})");
  EXPECT_EQ(spec.tools, (std::vector<std::string>{"*"}));
  EXPECT_FALSE(spec.model || spec.parent || spec.planner || spec.critic || spec.profile_name);
  EXPECT_EQ(spec.budget, Budget{});
  EXPECT_EQ(keys_of(rec::write_value(spec)),
            (std::vector<std::string>{"name", "role", "instructions", "model", "tools", "delegates_to", "allow_mutate",
                                      "parent", "budget", "diagrams", "planner", "critic"}));
  // In the array form an element's position selects its field, and name comes first. Positions
  // past the end take the same defaults as absent keys, so ["writer"] equals the object holding
  // just a name.
  EXPECT_EQ(parse_and_read<AgentSpec>(R"(["writer"])"), spec);
}

TEST(AgentSpecForm, OmissionsOfTheWriter) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> keys;
  };
  // Keys beyond the basic twelve must appear at their place in the field table, not at the end.
  // The display row gains four, giving sixteen: title, description and look go before role, and
  // standing goes between instructions and model. The profile row shows the other omission rule:
  // profile_name is left out when none, so a present but empty string is still written and stays
  // distinct from an absent one.
  const Case cases[] = {
      {"empty texts",
       R"({"name":"n","title":"","look":"","standing":""})",
       {"name", "role", "instructions", "model", "tools", "delegates_to", "allow_mutate", "parent", "budget",
        "diagrams", "planner", "critic"}},
      {"display texts",
       R"({"name":"n","title":"T","description":"D","look":"arch-green","standing":"S"})",
       {"name", "title", "description", "look", "role", "instructions", "standing", "model", "tools", "delegates_to",
        "allow_mutate", "parent", "budget", "diagrams", "planner", "critic"}},
      {"profile present but empty",
       R"({"name":"n","profile_name":""})",
       {"name", "role", "instructions", "model", "tools", "delegates_to", "allow_mutate", "parent", "budget",
        "diagrams", "planner", "critic", "profile_name"}},
      {"groups without skills",
       R"({"name":"n","groups":["g"]})",
       {"name", "role", "instructions", "model", "tools", "delegates_to", "allow_mutate", "parent", "budget",
        "diagrams", "groups", "planner", "critic"}},
      {"groups and skills",
       R"({"name":"n","groups":["g"],"skills":["s"]})",
       {"name", "role", "instructions", "model", "tools", "delegates_to", "allow_mutate", "parent", "budget",
        "diagrams", "groups", "skills", "planner", "critic"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(rec::write_value(parse_and_read<AgentSpec>(c.text))), c.keys) << c.what;
}

TEST(AgentSpecForm, ReadCases) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  // A default covers a missing key, not a null one: null is accepted for model, which is optional,
  // but refused for tools, title and budget. An empty budget object reads, since its limits may be
  // absent. For "[]" the message names the full width of 19 elements, although one element would
  // be enough to read.
  const Case cases[] = {
      {R"({"name":"n","tools":[]})", ""},
      {R"({"name":"n","model":null,"planner":false,"unknown":{"x":[1]}})", ""},
      {R"({"name":"n","budget":{}})", ""},
      {R"({"name":"n","tools":null})", "invalid type: null, expected a sequence"},
      {R"({"name":"n","tools":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"name":"n","title":null})", "invalid type: null, expected a string"},
      {R"({"name":"n","budget":null})", "invalid type: null, expected struct Budget"},
      {R"({"name":"n","allow_mutate":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"n","diagrams":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"title":"t"})", "missing field `name`"},
      {"[]", "invalid length 0, expected struct AgentSpec with 19 elements"},
      {R"("n")", "invalid type: string \"n\", expected struct AgentSpec"},
  };
  // The helper answers "(read)" when the text is accepted, so an empty expected error is turned
  // into that marker before comparing.
  for (const auto& c : cases)
    EXPECT_EQ(parse_and_read_error<AgentSpec>(c.text), c.error.empty() ? "(read)" : c.error) << c.text;

  // Two values that could be mistaken for absent ones must survive a round trip: an empty tools
  // list must not turn back into ["*"], and planner false must not become null, which is what the
  // unset critic gives.
  const auto spec = parse_and_read<AgentSpec>(R"({"name":"n","tools":[],"planner":false})");
  EXPECT_TRUE(spec.tools.empty());
  const Json written = rec::write_value(spec);
  EXPECT_EQ(written.at("tools"), Json::array());
  EXPECT_EQ(written.at("planner"), false);
  EXPECT_TRUE(written.at("critic").is_null());
}

TEST(AgentSpecForm, TextFormEqualsThePrintedValueForAwkwardStrings) {
  AgentSpec spec;
  // The name mixes characters that need escaping (quote, backslash, newline, 0x1f) with ones that
  // must pass through as they are: the slash, 0x7f and a three-byte UTF-8 character.
  spec.name = "q\"b\\s/\n\x1f\x7f\xe6\x97\xa5";
  spec.role = "\b\f\r\t";
  // Assigning "" makes the optional hold an empty string, so the key is written and becomes the
  // last one in the text.
  spec.profile_name = "";
  const std::string text = rec::write_text(spec);
  EXPECT_TRUE(text.starts_with("{\"name\":\"q\\\"b\\\\s/\\n\\u001f\x7f\xe6\x97\xa5\",\"role\":\"\\b\\f\\r\\t\""))
      << text;
  EXPECT_EQ(print_json(rec::write_value(spec)), text);
  EXPECT_TRUE(text.ends_with(R"("critic":null,"profile_name":""})"));
  EXPECT_EQ(parse_and_read<AgentSpec>(text), spec);
}

// Builds a minimal record for the tests below. The argument is moved into a.name first, so the
// scope and the spec's name are taken from a.name: "writer" gives scope "p1-writer". Tests that
// need to tell records of one name apart pass different updated_ms values.
AgentRecord agent(std::string name, std::uint64_t updated_ms = 0) {
  AgentRecord a;
  a.name = std::move(name);
  a.project = "p1";
  a.scope = "p1-" + a.name;
  a.spec.name = a.name;
  a.created_ms = 1;
  a.updated_ms = updated_ms;
  return a;
}

TEST(AgentRecordForm, SeventeenKeysWithoutCreationAndTwentyWithIt) {
  AgentRecord a = agent("writer");
  const Json plain = a.write_json();
  EXPECT_EQ(keys_of(plain),
            (std::vector<std::string>{"name", "project", "scope", "spec", "state", "current_task", "running", "session",
                                      "model", "account", "usage", "tasks_done", "tasks_failed", "last_context",
                                      "inbox", "created_ms", "updated_ms"}));
  // Unset optional members of the record are written as null, unlike the three creation keys,
  // which are left out until they are set.
  for (const char* key : {"current_task", "session", "last_context"}) EXPECT_TRUE(plain.at(key).is_null()) << key;
  EXPECT_EQ(plain.at("running"), Json::array());
  EXPECT_EQ(plain.at("inbox"), Json::array());
  EXPECT_EQ(plain.at("state"), "idle");
  EXPECT_EQ(plain.at("usage").at("measured"), false);

  a.creation_request = "chat-create:r1";
  a.creation_task = "t1";
  a.creation_root = "t0";
  a.state = AgentState::terminated;
  // A default report is enough to make the optional hold a value, so last_context is written as an
  // object instead of null and has to survive the read back.
  a.last_context = ContextReport{};
  a.inbox.push_back(Mail{.from = "user", .text = "hi", .context = "", .task = std::nullopt, .at_ms = 3,
                         .thread = std::nullopt, .result = false});
  const Json full = a.write_json();
  const auto keys = keys_of(full);
  // This must stop the test on a mismatch, because the lines below index into the keys and take
  // iterators up to begin() + 7.
  ASSERT_EQ(keys.size(), 20u);
  EXPECT_EQ(keys[0], "creation_request");
  // Positions 3 to 6 are checked: creation_request stands first and pushes name and project to 1
  // and 2, then the two other creation keys sit between scope and spec.
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 3, keys.begin() + 7),
            (std::vector<std::string>{"scope", "creation_task", "creation_root", "spec"}));
  EXPECT_EQ(full.at("state"), "terminated");

  const auto back = AgentRecord::read_json(full);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(rec::equal(*back, a));
}

TEST(AgentRecordForm, ReadCases) {
  // The cases start from a valid written record and change one member, so the expected error can
  // come from that change alone.
  const Json value = agent("writer").write_json();
  auto without = [&](const char* key) { return testing::without_key(value, key); };
  auto with = [&](const char* key, Json member) { return testing::with_key(value, key, std::move(member)); };
  struct Case {
    const char* what;
    Json value;
    std::string error;
  };
  // Errors from nested records come through unchanged: the damaged inbox reports the mail's
  // missing `text` without naming the inbox. In "[null]" the null is accepted for
  // creation_request, the first position, so the failure is at position 1, where the required name
  // is missing.
  const Case cases[] = {
      {"spec missing", without("spec"), "missing field `spec`"},
      {"created_ms missing", without("created_ms"), "missing field `created_ms`"},
      {"state unknown", with("state", "asleep"),
       "unknown variant `asleep`, expected one of `idle`, `running`, `waiting`, `suspended`, `terminated`"},
      {"damaged inbox", with("inbox", json(R"([{"from":"a"}])")), "missing field `text`"},
      // Read alone, not inside an event: an over-long usage array is "fewer".
      {"usage of ten elements", with("usage", json("[1,2,3,4,5,6,true,0,0,1]")),
       "invalid length 10, expected fewer elements in array"},
      {"array without name", json("[null]"), "invalid length 1, expected struct AgentRecord with 20 elements"},
      {"not a record", json("5"), "invalid type: integer `5`, expected struct AgentRecord"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<AgentRecord>(c.value), c.error) << c.what;

  // Usage is the one member removed here, and the record still reads with a zero usage in its
  // place.
  const AgentRecord read = read_ok<AgentRecord>(without("usage"));
  EXPECT_EQ(read.usage, Usage::zero());
  EXPECT_EQ(read.updated_ms, 0u);
}

// The agent's latest context report: fourteen keys are enough to read it,
// and all twenty-two are written back.
TEST(AgentRecordForm, LastContextReadsWithDefaultsAndIsWrittenWhole) {
  Json value = agent("writer").write_json();
  // The values run from 1 to 14 in order, so a number that landed in the wrong field could be
  // noticed. The eight keys left out are role and the seven counters summed below.
  value["last_context"] = json(
      R"({"step":1,"instructions":2,"project":3,"capability_index":4,"working_state":5,"conversation":6,)"
      R"("workspace":7,"task":8,"tool_rounds":9,"compressed_rounds":10,"tool_schemas":11,"loaded_actions":12,)"
      R"("total":13,"budget":14})");
  const AgentRecord read = read_ok<AgentRecord>(value);
  ASSERT_TRUE(read.last_context);
  const ContextReport& report = *read.last_context;
  EXPECT_EQ(report.role, "");
  EXPECT_EQ(report.rules + report.skills + report.memory + report.model_output + report.retrieved + report.ledger +
                report.action_schemas,
            0u);
  EXPECT_EQ(report.budget, 14u);

  // The report is copied into its own Json because the record's written form is a temporary that
  // ends with this statement.
  const Json written = read.write_json().at("last_context");
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{"step", "role", "instructions", "project", "capability_index", "working_state",
                                      "conversation", "workspace", "rules", "skills", "memory", "task", "tool_rounds",
                                      "model_output", "retrieved", "ledger", "compressed_rounds", "tool_schemas",
                                      "action_schemas", "loaded_actions", "total", "budget"}));
  EXPECT_EQ(read_ok<AgentRecord>(read.write_json()).last_context, read.last_context);

  // Copying the members in written order produces the array form, so this also checks that writing
  // and positional reading agree on the order of the 22 fields.
  Json array = Json::array();
  for (const auto& [key, member] : written.items()) array.push_back(member);
  value["last_context"] = array;
  EXPECT_EQ(read_ok<AgentRecord>(value).last_context, read.last_context);

  // Dropping the last element removes budget, which is required, so 21 elements are refused where
  // 22 were read.
  array.erase(array.size() - 1);
  // A value that does not fit is reported before keys that are missing: 5000000000 exceeds the u32
  // maximum of 4294967295 and is named although step is absent too. With just budget given, the
  // first missing required field in table order is reported, which is step.
  const std::pair<Json, std::string> cases[] = {
      {array, "invalid length 21, expected struct ContextReport with 22 elements"},
      {json(R"({"loaded_actions":5000000000,"total":5000000000})"), "invalid value: integer `5000000000`, expected u32"},
      {json(R"({"step":-1})"), "invalid value: integer `-1`, expected usize"},
      {json(R"({"budget":1})"), "missing field `step`"},
  };
  for (const auto& [report_value, error] : cases) {
    value["last_context"] = report_value;
    EXPECT_EQ(read_error<AgentRecord>(value), error) << print_json(report_value);
  }
}

TEST(ReadAgentsByName, TheLaterRecordOfOneNameWins) {
  // The first and last records share a name and differ in updated_ms, 1 against 3, so the map must
  // hold two entries and the surviving writer must show 3.
  const std::vector<Json> values = {agent("writer", 1).write_json(), agent("critic", 2).write_json(),
                                    agent("writer", 3).write_json()};
  const auto by_name = read_agents_by_name(values);
  ASSERT_TRUE(by_name) << by_name.error().message;
  ASSERT_EQ(by_name->size(), 2u);
  EXPECT_EQ(by_name->at("writer").updated_ms, 3u);
  EXPECT_EQ(by_name->at("critic").updated_ms, 2u);
}

TEST(ReadAgentsByName, OneDamagedRecordFailsTheWhole) {
  // The damaged record sits between two good ones, so neither an early success nor a later good
  // record may hide it. It lacks several required fields; project is reported because it comes
  // first after name.
  std::vector<Json> values = {agent("writer").write_json(), json(R"({"name":"x"})"), agent("critic").write_json()};
  const auto by_name = read_agents_by_name(values);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().message, "missing field `project`");
}

TEST(AgentRecordId, ProjectSlashName) { EXPECT_EQ(agent_record_id("p1", "writer"), "p1/writer"); }

TEST(AgentThreadForm, SevenKeysAlwaysAndWholeSecondsInUtcWithoutFraction) {
  AgentThread thread;
  thread.id = "c1";
  // The time has no fraction, so the text must end in "05Z" with no decimal part.
  thread.updated_at = Timestamp::from_civil(2025, 3, 1, 12, 0, 5);
  const auto written = rec::try_write_text(thread);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written,
            R"({"id":"c1","title":"","updated_at":"2025-03-01T12:00:05Z","turns":0,"running":null,"asking":false,)"
            R"("default":false})");

  // Year 10000 needs five digits, which RFC 3339 does not allow, so the write must return an error
  // instead of a malformed time.
  thread.updated_at = Timestamp::from_civil(10000, 1, 1);
  EXPECT_FALSE(rec::try_write_value(thread));
}

}  // namespace
}  // namespace qiv::orchestrate
