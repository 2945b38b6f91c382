/*
 * Pins down the exact JSON of the graph views: which keys appear, in what order, and whether
 * missing data is written as null or left out. The node tests build a minimal record first and
 * then fill in the optional parts, comparing key lists and sizes, while edges, runs and contacts
 * are compared with whole JSON texts. Adding, renaming or moving a key in a view therefore means
 * changing the expectations here too.
 */
#include "qiv/interact/interaction/graph_views.hpp"

#include <gtest/gtest.h>

namespace qiv::interact {
namespace {

// Lists the keys in iteration order, so comparing the result with a vector checks order as well as
// presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Leaves title, description, look, parent and profile unset, so a node built from it shows the
// smallest key set; tests add to their own copy.
orchestrate::AgentRecord plain_agent() {
  orchestrate::AgentRecord agent;
  agent.name = "writer";
  agent.project = "p1";
  agent.scope = "p1";
  agent.spec.name = "writer";
  agent.spec.role = "writes";
  agent.model = "mock:m";
  agent.account = "acc";
  return agent;
}

// The first half fixes the 18 keys that are present even for a bare agent; the second fills the
// four optional ones (title, description, look, step) to reach 22.
TEST(GraphViews, AnAgentNodeHas18KeysInOrderAndUpTo22) {
  const Json plain = agent_node(plain_agent(), {});
  EXPECT_EQ(keys(plain), (std::vector<std::string>{"id", "name", "role", "parent", "state", "current_task", "running",
                                                   "model", "account", "session", "context", "usage", "tasks_done",
                                                   "tasks_failed", "delegates_to", "tools", "profile", "inbox"}));
  EXPECT_EQ(plain["id"], "agent:writer");
  EXPECT_EQ(plain["state"], "idle");
  // Nothing in `plain_agent` sets the tools, so this value is the default of the spec itself.
  EXPECT_EQ(plain["tools"], Json::array({"*"}));
  EXPECT_TRUE(plain["session"].is_null());
  EXPECT_TRUE(plain["context"].is_null());
  EXPECT_EQ(plain["inbox"], 0);

  auto agent = plain_agent();
  agent.spec.title = "Writer";
  agent.spec.description = "d";
  agent.spec.look = "owl";
  agent.spec.profile_name = "coder";
  agent.spec.parent = "lead";
  // Two default entries are enough, since the node writes just the inbox's size.
  agent.inbox.resize(2);
  const Json full = agent_node(agent, {.session = std::nullopt,
                                       .context = ContextUse{900, 8000},
                                       .step = AgentStep{"t1", "files.read", Json{{"path", "a"}}, 5}});
  EXPECT_EQ(full.size(), 22u);
  // Optional texts go right after `id` and `name`, at 0 and 1, so title is at 2, description at 3
  // and look at 4, ahead of `role`.
  EXPECT_EQ(keys(full)[2], "title");
  EXPECT_EQ(keys(full)[4], "look");
  EXPECT_EQ(print_json(full["context"]), R"({"tokens":900,"budget":8000})");
  // The step's input names the activity in the agent's label; the node
  // carries only what the agent does and since when.
  EXPECT_EQ(print_json(full["step"]), R"({"task":"t1","action":"files.read","since_ms":5})");
  EXPECT_EQ(full["profile"], "coder");
  EXPECT_EQ(full["parent"], "lead");
  EXPECT_EQ(full["inbox"], 2);
}

// The four keys that can be added to the 30 are images, continues, schedule and question.
TEST(GraphViews, ATaskNodeHas30KeysInOrderAndUpTo34) {
  orchestrate::TaskRecord task;
  task.id = "t1";
  task.owner = "writer";
  task.objective = "draft";
  const Json plain = task_node(task, {.elapsed_ms = 40, .waiting_for = {"t0"}});
  EXPECT_EQ(keys(plain),
            (std::vector<std::string>{"id",          "task",       "owner",        "objective",   "thread",
                                      "origin",      "parent",     "children",     "after",       "state",
                                      "waiting_on",  "waiting_for", "attempts",    "max_attempts", "elapsed_ms",
                                      "run_ms",      "usage",      "budget",       "tool_calls",  "inputs",
                                      "outputs",     "rules",      "rules_held_back", "brief_tokens", "model",
                                      "result",      "error",      "created_ms",   "started_ms",  "finished_ms"}));
  EXPECT_EQ(plain["id"], "task:t1");
  EXPECT_EQ(plain["waiting_for"], Json::array({"t0"}));
  EXPECT_EQ(plain["elapsed_ms"], 40);
  // Compared with the record writer's own output, so this test checks that the value is passed
  // through and does not fix how an origin is spelled.
  EXPECT_EQ(plain["origin"], rec::write_value(task.origin));
  EXPECT_EQ(plain["state"], rec::write_value(task.state));

  // The other two values of the image must not show up in the node; the last expectation of this
  // test sees the path alone.
  task.images.push_back({"pics/a.png", std::string(64, 'a'), 3});
  task.continues = "t0";
  task.schedule = "s1";
  // A default question will do, because its presence alone decides whether the key is written.
  task.question = orchestrate::Question{};
  const Json full = task_node(task, {});
  EXPECT_EQ(full.size(), 34u);
  // The five keys from `id` to `thread` take 0 to 4, so images lands at 5 and continues at 6;
  // `origin` then takes 7, which puts schedule at 8.
  EXPECT_EQ(keys(full)[5], "images");
  EXPECT_EQ(keys(full)[6], "continues");
  EXPECT_EQ(keys(full)[8], "schedule");
  EXPECT_EQ(keys(full).back(), "question");
  EXPECT_EQ(full["images"], Json::array({"pics/a.png"}));
}

TEST(GraphViews, EdgesWriteTheirKindFirstAndALabelOnlyWhenGiven) {
  const std::vector<std::pair<Edge, std::string_view>> cases = {
      {{EdgeKind::owns, "agent:a", "task:t1", std::nullopt}, R"({"kind":"owns","from":"agent:a","to":"task:t1"})"},
      {{EdgeKind::may_delegate, "agent:a", "agent:b", "review"},
       R"({"kind":"may_delegate","from":"agent:a","to":"agent:b","label":"review"})"},
      {{EdgeKind::depends_on, "task:t2", "task:t1", std::nullopt},
       R"({"kind":"depends_on","from":"task:t2","to":"task:t1"})"},
      {{EdgeKind::input, "art:x", "task:t1", std::nullopt}, R"({"kind":"input","from":"art:x","to":"task:t1"})"},
  };
  // Checks both directions: the edge must print as exactly this text, and the text must read back
  // as an equal edge. An absent label has to come back as `nullopt` for the second check to hold.
  for (const auto& [edge, golden] : cases) {
    EXPECT_EQ(rec::write_text(edge), golden);
    EXPECT_EQ(rec::read<Edge>(parse_json(std::string(golden)).value()), edge) << golden;
  }
  const std::vector<std::string> names = {"owns", "delegated", "depends_on", "parent", "may_delegate",
                                          "message", "produced", "input"};
  // Enumerators are matched to their names by position, for example 4 to "may_delegate".
  // Reordering the enum or its name table without the other would break this and mislabel edges.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rec::write_value(static_cast<EdgeKind>(i)), names[i]);
  }
}

// The waiting run lacks a result and an error, the finished one lacks an error and `waiting_on`,
// so between them each nullable key is seen as null.
TEST(GraphViews, ARunViewAlwaysHasNineKeysWithNullsForWhatItLacks) {
  RunView waiting;
  waiting.task = "t1";
  waiting.state = orchestrate::TaskState::queued;
  waiting.at = "Mon 09:00";
  // Larger than 32 bits can hold, so a narrowed time field would show up in the text below.
  waiting.at_ms = 1700000000000;
  waiting.waiting_on = "its turn";
  EXPECT_EQ(rec::write_text(waiting),
            R"({"task":"t1","state":"queued","at":"Mon 09:00","at_ms":1700000000000,"result":null,"error":null,)"
            R"("outputs":[],"attempts":0,"waiting_on":"its turn"})");
  RunView done;
  done.task = "t2";
  done.state = orchestrate::TaskState::done;
  done.at = "Tue 09:00";
  done.at_ms = 5;
  done.result = "ok";
  done.outputs = {{"a1", "notes.md", "text"}};
  done.attempts = 2;
  EXPECT_EQ(rec::write_text(done),
            R"({"task":"t2","state":"done","at":"Tue 09:00","at_ms":5,"result":"ok","error":null,)"
            R"("outputs":[{"id":"a1","name":"notes.md","kind":"text"}],"attempts":2,"waiting_on":null})");
}

TEST(GraphViews, AnAgentContactLeavesEmptyTitleAndDescriptionOut) {
  auto agent = plain_agent();
  agent.created_ms = 10;
  agent.updated_ms = 20;
  EXPECT_EQ(print_json(agent_contact(agent)),
            R"({"name":"writer","role":"writes","state":"idle","created_ms":10,"updated_ms":20})");
  // Filling both texts takes the contact from five keys to seven, with the new ones between `name`
  // and `role`.
  agent.spec.title = "Writer";
  agent.spec.description = "drafts";
  agent.state = orchestrate::AgentState::suspended;
  EXPECT_EQ(print_json(agent_contact(agent)),
            R"({"name":"writer","title":"Writer","description":"drafts","role":"writes","state":"suspended",)"
            R"("created_ms":10,"updated_ms":20})");
}

TEST(GraphViews, ARunSummaryAlwaysHasNineKeys) {
  // Designated initializers must follow the declaration order of the struct's members, so
  // reordering `RunSummary` stops this from compiling.
  orchestrate::RunSummary run{.id = "r1", .work = "w1", .conversation = "c1", .revision = 3,
                              .origin = orchestrate::ManualOrigin{"req-1"}, .phase = orchestrate::RunPhase::pending,
                              .error = std::nullopt, .created_ms = 7, .updated_ms = 9};
  const Json view = run_summary_view(run);
  EXPECT_EQ(keys(view), (std::vector<std::string>{"id", "work", "conversation", "revision", "origin", "phase", "error",
                                                  "created_ms", "updated_ms"}));
  EXPECT_EQ(view["origin"], rec::write_value(run.origin));
  EXPECT_EQ(view["phase"], "pending");
  EXPECT_TRUE(view["error"].is_null());
  // The same key changes from null to the text, unlike the optional keys of the nodes, which come
  // and go.
  run.error = "it broke";
  EXPECT_EQ(run_summary_view(run)["error"], "it broke");
}

}  // namespace
}  // namespace qiv::interact
