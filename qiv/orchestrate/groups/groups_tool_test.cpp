// groups.set as an agent's turn calls it on the person's request: mock
// models, the task worker and a real store read back with sqlite3 and b3sum.
#include "qiv/orchestrate/groups/groups_tool.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "qiv/orchestrate/groups/group_rules.hpp"
#include "qiv/orchestrate/execution/turn_test_support.hpp"
#include "qiv/orchestrate/groups/setup_ops.hpp"
#include "qiv/orchestrate/records/rule_bindings.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/event.hpp"
#include "qiv/orchestrate/state/events.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::orchestrate {
namespace {

using namespace testing;  // the fixtures of the orchestrator's tests

// Empty fields are left out of the object, so member("cleo") stands for a model that gave no role
// at all, not an empty one.
Json member(std::string name, std::string role = "", std::string personality = "") {
  Json m = Json::object({{"name", std::move(name)}});
  if (!role.empty()) m["role"] = std::move(role);
  if (!personality.empty()) m["personality"] = std::move(personality);
  return m;
}

// There is no "rules" key in this input, which the tool reads as keeping the stored rules. Tests
// that need rules build the object themselves.
Json group_input(std::string name, Json members) {
  return Json::object({{"name", std::move(name)}, {"members", std::move(members)}});
}

TEST(GroupsSetDescriptor, ItsJsonForm) {
  const auto d = groups_set_descriptor();
  // The size is in bytes and guards the wording of the summary, which the comparison below takes
  // from the descriptor itself and so would not notice.
  EXPECT_EQ(d.summary.size(), 588u);
  // The whole text is compared, so the order of the keys, the limits and the descriptions are all
  // fixed by this test. A changed constant such as the 20 rules or 8 members shows up here.
  EXPECT_EQ(rec::write_text(d),
            R"J({"name":"groups.set","summary":")J" + d.summary +
                R"J(","risk":"observe","input_schema":{"type":"object","required":["name","members"],"properties":{)J"
                R"J("name":{"type":"string","maxLength":80},"rules":{"type":"array","maxItems":20,"items":{"type":"string","maxLength":300},)J"
                R"J("description":"the full list of what every member always follows, from the person's words; replaces the current list"},)J"
                R"J("members":{"type":"array","minItems":1,"maxItems":8,"items":{"type":"object","required":["name"],"properties":{)J"
                R"J("name":{"type":"string","description":"short lowercase name"},)J"
                R"J("role":{"type":"string","maxLength":500,"description":"one line; required for a new agent"},)J"
                R"J("personality":{"type":"string","maxLength":4000,"description":"who it is and how it works, in the person's words; new agents only"},)J"
                R"J("model":{"type":"string","description":"provider:model; omitted inherits this turn; new agents only"}}}}}},)J"
                R"J("output_schema":{"type":"object"},"reuse":"volatile","ends_with_short_reply":true})J");
}

class GroupsSet : public TaskTurns {
 protected:
  // Runs one person's request in which ana's model calls groups.set with the
  // input; answers the tool result ana read.
  std::string call_groups(const Json& input, std::string task = "") {
    // Each call without a task gets a fresh one, "t1", "t2" and so on. Sharing a task would let an
    // earlier successful groups.set make the gate refuse the next.
    if (task.empty()) task = "t" + std::to_string(++tasks_);
    auto ana = agent("ana", {calls("groups.set", input)});
    ask(task, "ana");
    auto results = tool_results(*ana);
    // An empty text stands for a tool that gave no result, so a search in it fails as a normal
    // expectation instead of crashing on front().
    return results.empty() ? "" : results.front();
  }

  // The group as the store holds it.
  std::optional<Group> group(const std::string& id) {
    // A store error is reported as a test failure and then answered like a missing group, so the
    // caller's own ASSERT stops the test.
    auto found = store_find_group(*store_, id);
    EXPECT_TRUE(found) << found.error().full_text();
    return found ? *found : std::nullopt;
  }

  // Reads the database with the sqlite3 program, so that what is checked does not pass through the
  // store code under test.
  std::string sql(const std::string& query) {
    auto r = qiv::testing::run_program("/usr/bin/sqlite3", {(store_->root() / "meta.db").string(), query});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  // "g-" and 20 digits of the b3sum of the text.
  std::string b3sum_id(const std::string& text) {
    const auto path = dir_.path() / "digested";
    // The stream is a temporary and closes at the end of this statement, so the text is fully
    // written before b3sum opens the file. Binary mode keeps the line break in the text unchanged.
    std::ofstream(path, std::ios::binary) << text;
    auto r = qiv::testing::run_program("/usr/bin/b3sum", {"--no-names", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return "g-" + r.out.substr(0, 20);
  }

  int tasks_ = 0;
};

TEST_F(GroupsSet, RefusalsOfTheArgumentsInTheirOrder) {
  // At 65 characters the name is refused by agent_name_is_valid, the member name having no length
  // limit of its own in the schema.
  const std::string long_name(65, 'a');
  struct Case {
    Json input;
    std::string refusal;
  };
  // Many inputs hold more than one fault to show which check comes first. The first one has a
  // blank name, rules that are no list and members that are no list, and only the name may be
  // reported. The last two pass the argument checks and are refused by the plan in set_group.
  const Case cases[] = {
      {Json::object({{"name", " "}, {"rules", "x"}, {"members", "x"}}), "name: 1 to 80 characters"},
      {Json::object({{"name", std::string(81, 'n')}}), "name: 1 to 80 characters"},
      {Json::object({{"name", "W"}, {"rules", nullptr}, {"members", "x"}}), "rules is a list of texts"},
      {Json::object({{"name", "W"}, {"rules", Json::array({"a", 1})}}), "rules is a list of texts"},
      {Json::object({{"name", "W"}, {"rules", Json::array({" "})}, {"members", "x"}}),
       "rules: at most 20 rules of 1 to 300 characters"},
      {Json::object({{"name", "W"}, {"rules", Json::array({std::string(301, 'r')})}}),
       "rules: at most 20 rules of 1 to 300 characters"},
      {Json::object({{"name", "W"}}), "members is a list"},
      {group_input("W", Json::array()), "members: 1 to 8 agents"},
      {group_input("W", Json::array({member("a"), member("b"), member("c"), member("d"), member("e"), member("f"),
                                      member("g"), member("h"), member("i")})),
       "members: 1 to 8 agents"},
      {group_input("W", Json::array({member("ops/bot"), member("Lead Editor"), member("lead editor")})),
       "`ops/bot`: only agents of this folder can join"},
      {group_input("W", Json::array({member(long_name)})), "`" + long_name + "` is not a valid agent name"},
      {group_input("W", Json::array({member("Lead Editor"), member("lead editor")})), "`lead-editor` is listed twice"},
      {group_input("W", Json::array({member("bob", std::string(501, 'r'))})),
       "role: at most 500 characters; personality: at most 4000"},
      {group_input("W", Json::array({member("bob", "", std::string(4001, 'p'))})),
       "role: at most 500 characters; personality: at most 4000"},
      {group_input("W", Json::array({Json::object({{"name", "bob"}, {"model", ""}})})),
       "model must be a non-empty string"},
      {group_input("W", Json::array({Json::object({{"name", "bob"}, {"model", "p:m@high"}, {"reasoning", "low"}})})),
       "choose reasoning separately or in model, not both"},
      {group_input("W", Json::array({member("bob", "edits")})), "a group needs two or more agents"},
      {group_input("W", Json::array({member("bob", "edits"), member("cleo")})), "`cleo` is a new agent: give it a role"},
  };
  for (const auto& c : cases) {
    // The refusal is looked for inside the result, since the text the model reads may hold more
    // than the refusal.
    const auto result = call_groups(c.input);
    EXPECT_NE(result.find(c.refusal), std::string::npos) << c.input.dump() << "\n" << result;
  }
  // After all the refusals no group record exists, and bob was not created although several inputs
  // list him with a valid name.
  EXPECT_TRUE(*store::store_record_list(*store_, kGroupKind, std::nullopt) == std::vector<Json>{});
  EXPECT_FALSE(orch_->agents().get("bob"));
}

TEST_F(GroupsSet, ATeamIsMadeOnceAndFoundAgainInAnyLetterCase) {
  const std::string result = call_groups(
      Json::object({{"name", "Writers"},
                    {"rules", Json::array({"always cite sources"})},
                    {"members", Json::array({member("Editor", "edits drafts", "Meticulous; never rushes."),
                                             member("researcher", "finds sources")})}}));
  // The id is computed outside the program from the project id, a line break and the lower-cased
  // group name. A change in how ids are derived would lose existing groups, and this catches it.
  const std::string id = b3sum_id("p1\nwriters");
  EXPECT_NE(result.find(id), std::string::npos) << result;
  auto made = group(id);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "Writers");
  EXPECT_EQ(made->members, (std::vector<Member>{{"p1", "editor"}, {"p1", "researcher"}}));
  auto editor = orch_->agents().get("editor");
  ASSERT_TRUE(editor);
  // The personality lands in the standing text and the instructions stay empty; mixing up the two
  // arguments of colleague_spec would show here.
  EXPECT_EQ(editor->spec.standing, "Meticulous; never rushes.");
  EXPECT_EQ(editor->spec.instructions, "");
  EXPECT_EQ(editor->spec.role, "edits drafts");
  EXPECT_EQ(editor->spec.groups, std::vector<std::string>{id});
  EXPECT_EQ(editor->creation_request, "group:" + id);
  EXPECT_EQ(editor->spec.parent, "ana");

  // The same group in capitals: bob joins, the stored name stays.
  agent("bob", {});
  // The subscription starts after bob exists, so the one AgentSpawned event counted for him below
  // comes from his joining, not from his creation.
  auto feed = orch_->events().subscribe();
  auto outcome = set_group(*orch_,
                           GroupArgs{.name = "WRITERS",
                                     .members = {MemberArg{"bob", "", "", {}}, MemberArg{"editor", "", "", {}}},
                                     .rules = std::nullopt},
                           "ana", "t-none");
  // There is no task "t-none", so no creation context can be read, and the call is refused even
  // though it would create nobody.
  ASSERT_FALSE(outcome) << "the creating turn must be active";
  auto running = task_of("t-live", "ana", TaskState::running);
  running.person = true;
  add_task(*orch_, running);
  outcome = set_group(*orch_,
                      GroupArgs{.name = "WRITERS",
                                .members = {MemberArg{"bob", "", "", {}}, MemberArg{"editor", "", "", {}}},
                                .rules = std::nullopt},
                      "ana", "t-live");
  ASSERT_TRUE(outcome) << outcome.error().full_text();
  // Editor is listed in the call but is already a member, so the name appears under members and in
  // neither of the other lists. The answer carries the spelling of the call, while the stored name
  // checked next stays "Writers".
  EXPECT_EQ(outcome->to_json(), parse_json(R"({"group":")" + id +
                                           R"(","name":"WRITERS","members":["editor","researcher","bob"],"created":[],)"
                                           R"("joined":["bob"],"rules_changed":false})")
                                    .value());
  EXPECT_EQ(group(id)->name, "Writers");
  EXPECT_EQ(orch_->agents().get("bob")->spec.groups, std::vector<std::string>{id});
  int spawned = 0, grouped = 0;
  // One join gives one event for the agent, and the grown member list gives one for the group.
  for (const auto& e : drain(feed)) {
    if (auto* s = std::get_if<ev::AgentSpawned>(&e.kind)) spawned += s->agent == "bob";
    if (auto* g = std::get_if<ev::Group>(&e.kind)) grouped += g->group == id;
  }
  EXPECT_EQ(spawned, 1);
  EXPECT_EQ(grouped, 1);

  // Everyone a member already: nothing written, nobody created or joined.
  const auto before = sql("SELECT updated_at FROM records WHERE kind='group'");
  // Here `.rules = {}` makes an empty optional, which means keep the rules; it is not an empty
  // list, which would clear them. One listed member is enough because the stored three count
  // towards the minimum of two.
  outcome = set_group(*orch_, GroupArgs{.name = "writers", .members = {MemberArg{"bob", "", "", {}}}, .rules = {}},
                      "ana", "t-live");
  ASSERT_TRUE(outcome) << outcome.error().full_text();
  EXPECT_TRUE(outcome->created.empty());
  EXPECT_TRUE(outcome->joined.empty());
  EXPECT_EQ(sql("SELECT updated_at FROM records WHERE kind='group'"), before);
}

// Calls set_group directly on a task that is already running, without a model turn in between. The
// tests can then compare exact error texts and call several times within one request, which the
// gate would not allow.
class GroupsOnALiveTurn : public GroupsSet {
 protected:
  void SetUp() override {
    GroupsSet::SetUp();
    // Bob exists before the tests start, so listing him without a role is a join and not a refused
    // creation.
    agent("bob", {});
    auto record = agent_of("ana");
    add_agent(*orch_, record);
    // The task has to be running and belong to ana, as set_group takes the creation context from
    // the pair of agent and task.
    auto running = task_of("t-live", "ana", TaskState::running);
    running.person = true;
    add_task(*orch_, running);
  }
  std::expected<GroupOutcome, OrchError> set(std::string name, std::vector<MemberArg> members,
                                             std::optional<std::vector<std::string>> rules = std::nullopt) {
    return set_group(*orch_, GroupArgs{std::move(name), std::move(members), std::move(rules)}, "ana", "t-live");
  }
  static MemberArg named(std::string name, std::string role = "") { return MemberArg{std::move(name), std::move(role), "", {}}; }
  std::string versions(const std::string& id) {
    // Gives one line for each stored version with its number of rules: "group-<id>@1:2" is version
    // 1 with two rules.
    return sql("SELECT id || ':' || json_array_length(json, '$.rules') FROM records WHERE kind='ruleset' AND scope='group-" +
               id + "' ORDER BY id");
  }
};

// Walks through the ways rules can be given: a first list, none, the same list again and an empty
// list. Only the first and the last may save a version.
TEST_F(GroupsOnALiveTurn, RuleSetsSaveAVersionOnlyWhenTheTextsChange) {
  auto made = set("Desk", {named("bob"), named("cleo", "checks")}, std::vector<std::string>{"be brief", "cite"});
  ASSERT_TRUE(made) << made.error().full_text();
  const std::string id = made->group;
  EXPECT_TRUE(made->rules_changed);
  EXPECT_EQ(versions(id), "group-" + id + "@1:2\n");
  auto stored = store_load_rule_set(*store_, "group-" + id, std::nullopt);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->rules[0].id, "R1");
  EXPECT_EQ((*stored)->rules[0].text, "be brief");
  EXPECT_TRUE((*stored)->rules[1].always);

  // The lower-case name finds the same group, and without rules the stored texts are compared with
  // themselves.
  auto kept = set("desk", {named("bob")});
  ASSERT_TRUE(kept) << kept.error().full_text();
  EXPECT_FALSE(kept->rules_changed);
  auto same = set("desk", {named("bob")}, std::vector<std::string>{"be brief", "cite"});
  ASSERT_TRUE(same) << same.error().full_text();
  EXPECT_FALSE(same->rules_changed);
  EXPECT_EQ(versions(id), "group-" + id + "@1:2\n");

  // An empty vector is a given value, so it replaces the two rules and saves version 2 with none.
  auto cleared = set("desk", {named("bob")}, std::vector<std::string>{});
  ASSERT_TRUE(cleared) << cleared.error().full_text();
  EXPECT_TRUE(cleared->rules_changed);
  EXPECT_EQ(versions(id), "group-" + id + "@1:2\ngroup-" + id + "@2:0\n");
}

// Bob follows 15 rules through the first group and would get 6 more, which makes 21. Each group
// alone stays within 20, so only the sum over an agent's groups can refuse the second call.
TEST_F(GroupsOnALiveTurn, NoAgentFollowsMoreThanTwentyRules) {
  std::vector<std::string> fifteen, six;
  for (int i = 0; i < 15; ++i) fifteen.push_back("rule " + std::to_string(i));
  for (int i = 0; i < 6; ++i) six.push_back("other " + std::to_string(i));
  ASSERT_TRUE(set("Big", {named("bob"), named("cleo", "checks")}, fifteen));
  auto refused = set("Small", {named("bob"), named("dora", "writes")}, six);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "`bob` would follow 21 rules; at most 20");
  // The count is part of the plan, which runs before the first creation, so dora was never made.
  EXPECT_FALSE(orch_->agents().get("dora"));
}

TEST_F(GroupsOnALiveTurn, CreationsStayWithinTheAllowanceAndTheCallersTools) {
  // Seven agents are recorded as made under "t-live", which leaves one of the eight allowed. Bob
  // exists and costs nothing, but x1 and x2 bring the total to 9.
  for (int i = 0; i < 7; ++i) {
    auto made = agent_of("made-" + std::to_string(i));
    made.creation_root = "t-live";
    add_agent(*orch_, made);
  }
  auto refused = set("Crew", {named("bob"), named("x1", "a"), named("x2", "b")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "this request may create 8 agents");
  EXPECT_FALSE(orch_->agents().get("x1"));
  EXPECT_FALSE(*store::store_record_get(*store_, kGroupKind, group_id_for_name("p1", "Crew")));

  // The right to make groups is there but the right to create agents is not, and x1 is new, so the
  // second check refuses.
  orch_->agents().change("ana", [](AgentRecord& r) { r.spec.tools = {"groups.set"}; });
  auto no_create = set("Crew", {named("bob"), named("x1", "a")});
  ASSERT_FALSE(no_create);
  EXPECT_EQ(no_create.error().full_text(), "this agent may not create agents");
  // Now it is the other way round: "agents.*" covers creating agents but not groups.set, and that
  // refusal comes first.
  orch_->agents().change("ana", [](AgentRecord& r) { r.spec.tools = {"agents.*"}; });
  auto no_groups = set("Crew", {named("bob"), named("x1", "a")});
  ASSERT_FALSE(no_groups);
  EXPECT_EQ(no_groups.error().full_text(), "this agent may not make groups");
  orch_->agents().change("ana", [](AgentRecord& r) { r.spec.tools = {"*"}; });
  // Bob was ended outside a failed group call and carries no undone mark, so giving him a role
  // does not bring him back.
  orch_->agents().change("bob", [](AgentRecord& r) { r.state = AgentState::terminated; });
  auto ended = set("Crew", {named("bob", "back"), named("x1", "a")});
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().full_text(), "agent `bob` is terminated");
}

// The first new member is made and the second fails, so the call has one agent to take back and a
// third that it must not start.
TEST_F(GroupsOnALiveTurn, AFailedCreationEndsTheMembersMadeBeforeIt) {
  int binds = 0;
  // Lanes begin to fail at the second bind, which belongs to x2. They heal on a third one, so x3
  // could be made if set_group carried on after the failure.
  models_->during_bind([&] {
    if (++binds == 2) models_->fail_lanes("no lane for you");
    if (binds == 3) models_->heal_lanes();
  });
  auto failed = set("Trio", {named("bob"), named("x1", "a"), named("x2", "b"), named("x3", "c")});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full_text().find("no lane for you"), std::string::npos) << failed.error().full_text();
  const std::string id = group_id_for_name("p1", "Trio");
  auto first = orch_->agents().get("x1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, AgentState::terminated);
  // The mark names this group's id and is what allows the second call below to make x1 anew.
  EXPECT_EQ(first->creation_request, "group-undone:" + id);
  EXPECT_FALSE(orch_->agents().get("x2"));
  EXPECT_FALSE(orch_->agents().get("x3"));
  EXPECT_FALSE(*store::store_record_get(*store_, kGroupKind, id));
  // Bob's join waits until all creations have succeeded, so the failed call left him without the
  // group.
  EXPECT_TRUE(orch_->agents().get("bob")->spec.groups.empty());

  models_->heal_lanes();
  // The role is needed for x1 to come back; without it the call would answer that the agent is
  // terminated. The new role replaces the old one.
  auto again = set("Trio", {named("bob"), named("x1", "again")});
  ASSERT_TRUE(again) << again.error().full_text();
  EXPECT_EQ(again->created, std::vector<std::string>{"x1"});
  auto remade = orch_->agents().get("x1");
  EXPECT_EQ(remade->state, AgentState::idle);
  EXPECT_EQ(remade->creation_request, "group:" + id);
  EXPECT_EQ(remade->spec.role, "again");
}

// The group found at the start of a call is read again when its members are
// written: a member's thread and cursor recorded meanwhile stay.
TEST_F(GroupsOnALiveTurn, WhatTheGroupChatRecordsDuringACallStays) {
  auto made = set("Desk", {named("bob"), named("cleo", "checks")});
  ASSERT_TRUE(made) << made.error().full_text();
  const std::string id = made->group;
  // The hook runs while dora is being created, after set_group has read the group and before it
  // writes the members. It stands in for a chat that records a thread and a cursor at that moment.
  models_->during_bind([&] {
    ASSERT_TRUE(group_set_thread(*store_, id, "p1/bob", "s-bob"));
    ASSERT_TRUE(group_set_cursor(*store_, id, "p1/cleo", "m-1", std::nullopt));
  });
  // Writing back the copy read at the start of the call would wipe both entries, which is what the
  // checks below would show.
  auto grown = set("Desk", {named("dora", "writes")});
  ASSERT_TRUE(grown) << grown.error().full_text();
  auto stored = group(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->threads, (std::map<std::string, std::string>{{"p1/bob", "s-bob"}}));
  EXPECT_EQ(stored->cursors, (std::map<std::string, std::string>{{"p1/cleo", "m-1"}}));
  EXPECT_EQ(stored->members.size(), 3u);
}

// Names that differ in the case of letters beyond ASCII give one id; the
// second call finds the first group by it instead of writing over it.
TEST_F(GroupsOnALiveTurn, ANameInAnotherNonAsciiCaseFindsItsGroup) {
  auto made = set("Équipe", {named("bob"), named("cleo", "checks")});
  ASSERT_TRUE(made) << made.error().full_text();
  ASSERT_TRUE(group_set_thread(*store_, made->group, "p1/bob", "s-bob"));
  auto created_ms = group(made->group)->created_ms;
  // Time moves on so that a record written anew would carry a later creation stamp and fail the
  // last check.
  clock_.now->fetch_add(5000);
  auto second = set("éQUIPE", {named("dora", "writes")});
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->group, made->group);
  auto stored = group(made->group);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Équipe");
  // Dora is added behind the two stored members; a fresh record would hold her alone, or the call
  // would be refused for having only one member.
  EXPECT_EQ(stored->members, (std::vector<Member>{{"p1", "bob"}, {"p1", "cleo"}, {"p1", "dora"}}));
  EXPECT_EQ(stored->threads.at("p1/bob"), "s-bob");
  EXPECT_EQ(stored->created_ms, created_ms);
}

// The group chat takes a group off its members' agents.
TEST_F(GroupsOnALiveTurn, LeavingAGroupTakesItOffTheListedAgents) {
  auto made = set("Desk", {named("bob"), named("cleo", "checks")});
  ASSERT_TRUE(made) << made.error().full_text();
  // Bob gets a second group to show that leaving takes away just the one asked for. It needs no
  // stored record for this.
  ASSERT_TRUE(join_group(*orch_, "bob", "g-other"));
  auto feed = orch_->events().subscribe();
  // The list mixes an unknown name, an agent outside the group and a real member. The first two
  // are passed over without an error, and cleo keeps the group because she is not listed.
  const std::vector<std::string> leaving{"nobody", "ana", "bob"};
  ASSERT_TRUE(leave_group(*orch_, made->group, leaving));
  EXPECT_EQ(orch_->agents().get("bob")->spec.groups, std::vector<std::string>{"g-other"});
  EXPECT_EQ(orch_->agents().get("cleo")->spec.groups, std::vector<std::string>{made->group});
  int spawned = 0;
  for (const auto& e : drain(feed)) spawned += std::holds_alternative<ev::AgentSpawned>(e.kind);
  EXPECT_EQ(spawned, 1) << "only bob changed";
  // Unlike leaving, joining does not pass over an unknown name but returns an error.
  auto unknown = join_group(*orch_, "nobody", made->group);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full_text(), "no agent named `nobody`");
}

// A member's model and effort are checked as they will be stored.
TEST_F(GroupsOnALiveTurn, ModelChoicesAreCheckedAsResolved) {
  // Sets the model that new members of this turn inherit, which the call with an effort alone
  // depends on.
  orch_->agents().change("ana", [](AgentRecord& r) { r.model = "p:m"; });
  models_->make_available("p:m");
  // "p:m" is available but the combined "p:m@ultra" is not. Checking only the model that was named
  // would let this through.
  auto with_effort = set("Lab", {named("bob"), MemberArg{"cleo", "checks", "", ModelChoice{"p:m", "ultra"}}});
  ASSERT_FALSE(with_effort);
  EXPECT_EQ(with_effort.error().full_text(), kModelUnavailable);
  EXPECT_FALSE(orch_->agents().get("cleo"));
  // Without a model the effort is put on the inherited one, giving "p:m@high", which is not
  // available either.
  auto effort_only = set("Lab", {named("bob"), MemberArg{"cleo", "checks", "", ModelChoice{std::nullopt, "high"}}});
  ASSERT_FALSE(effort_only);
  EXPECT_EQ(effort_only.error().full_text(), kModelUnavailable);

  models_->make_available("p:m@ultra");
  auto resolved = set("Lab", {named("bob"), MemberArg{"cleo", "checks", "", ModelChoice{"p:m", "ultra"}}});
  ASSERT_TRUE(resolved) << resolved.error().full_text();
  EXPECT_EQ(orch_->agents().get("cleo")->spec.model, "p:m@ultra");
}

TEST_F(GroupsSet, TheGateKeepsSetupToolsToThePersonsOwnRequest) {
  auto record = agent_of("ana");
  add_agent(*orch_, record);
  // A call whose ok is unset is one still running, as the tool's own call is when the gate looks
  // at the task.
  const auto call = [](std::string action, std::optional<bool> ok) {
    return ToolCallRecord{.id = "c", .action = std::move(action), .ok = ok, .summary = "", .invocation = "",
                          .duration_ms = std::nullopt, .reused = false};
  };
  struct Case {
    std::vector<ToolCallRecord> calls;
    std::string_view tool;
    bool allowed;
  };
  // A successful call of the same tool blocks a second one, but a failed one leaves room to try
  // again. A different setup tool that succeeded does not block, while another tool such as
  // files.read does.
  const Case cases[] = {
      {{}, kGroupsSetAction, true},
      {{call("groups.set", std::nullopt)}, kGroupsSetAction, true},
      {{call("groups.set", true), call("groups.set", std::nullopt)}, kGroupsSetAction, false},
      {{call("groups.set", false), call("groups.set", std::nullopt)}, kGroupsSetAction, true},
      {{call("groups.set", true), call("role.set", std::nullopt)}, kRoleSetAction, true},
      {{call("files.read", true), call("role.set", std::nullopt)}, kRoleSetAction, false},
      {{call("role.set", true), call("role.set", std::nullopt)}, kRoleSetAction, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto task = task_of("g" + std::to_string(++n), "ana", TaskState::running);
    task.tool_calls = c.calls;
    add_task(*orch_, task);
    EXPECT_EQ(setup_tool_allowed(*orch_, task.id, c.tool), c.allowed) << n;
  }
  // A task that cannot be found is refused, not treated as one without calls.
  EXPECT_FALSE(setup_tool_allowed(*orch_, "t-unknown", kGroupsSetAction));

  // A turn that read something first is refused with the gate's sentence.
  auto ana = agent("ana", {calls("role.set", Json::object({{"instructions", "x"}})),
                           calls("groups.set", group_input("W", Json::array({member("ana"), member("bob", "b")})), "c2")});
  ask("t-gate", "ana");
  auto results = tool_results(*ana);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].find("Make a group only"), std::string::npos) << "role.set does not block it: " << results[1];
}

// The setup tools answer on a turn of the person's own request and only
// for the patterns the agent's tools hold; elsewhere they are unknown.
TEST_F(GroupsSet, OnlyThePersonsOwnRequestOffersTheSetupTools) {
  // Makes new replies for each case, so that each agent's model has its own two calls to play. The
  // second has the id "c2" to tell the two results apart.
  const auto setup_calls = [] {
    return std::vector<model::ModelReply>{
        calls("role.set", Json::object({{"instructions", "be kind"}})),
        calls("groups.set", group_input("W", Json::array({member("zed", "z"), member("yan", "y")})), "c2")};
  };
  struct Case {
    std::string agent;
    bool person;
    std::vector<std::string> tools;
    bool role, groups;
  };
  // Bea holds all tools but her turn is not the person's request, so neither tool answers. Cid and
  // dot are on such a request and get only the tool their patterns cover.
  const Case cases[] = {
      {"ana", true, {"*"}, true, true},
      {"bea", false, {"*"}, false, false},
      {"cid", true, {"role.set"}, true, false},
      {"dot", true, {"groups.*", "agents.create"}, false, true},
  };
  for (const auto& c : cases) {
    auto client = agent(c.agent, setup_calls(), c.tools);
    ask("t-" + c.agent, c.agent, c.person);
    auto results = tool_results(*client);
    ASSERT_EQ(results.size(), 2u) << c.agent;
    EXPECT_EQ(results[0].find("Standing instructions kept") != std::string::npos, c.role) << c.agent << ": " << results[0];
    // The word "created" is a key of each successful answer, even with an empty list. So the check
    // also holds for dot, whose call finds zed and yan already made by ana's.
    const bool grouped = results[1].find("created") != std::string::npos && results[1].find("zed") != std::string::npos;
    EXPECT_EQ(grouped, c.groups)
        << c.agent << ": " << results[1];
  }
}

}  // namespace
}  // namespace qiv::orchestrate
