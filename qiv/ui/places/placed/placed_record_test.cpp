// The placed-agent record on a real store: its forms, its id and scope, and
// an update that a change between the caller's read and its write cannot
// turn into a resurrection or an overwrite.
#include <gtest/gtest.h>

#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/places/placed/placed_record.hpp"

namespace qiv::ui {
namespace {

// The record's own project is "remote-1", unlike the "p-1" of the Placed around it, so a row filed
// under "p-1" shows that id and scope come from the Placed.
orchestrate::AgentRecord agent(std::string name, orchestrate::AgentState state = orchestrate::AgentState::idle) {
  orchestrate::AgentRecord r;
  r.name = name;
  r.project = "remote-1";
  r.scope = "remote-1";
  // The name is moved last, after r.name has taken its copy.
  r.spec.name = std::move(name);
  r.state = state;
  return r;
}

class PlacedRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir.path() / "home");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store = std::move(*opened);
  }
  // The hook is process-wide and the tests' lambdas capture their locals by reference, so one left
  // in place would run on dead objects in a later test.
  void TearDown() override { set_placed_update_hook({}); }

  // Place "lab" and the session are what placed_update compares, so a different session argument
  // stands for a move to another chat.
  Placed writer(std::string session = "s-1") { return Placed{"p-1", "lab", std::move(session), agent("Writer"), std::nullopt, false}; }

  // Declared before the store so that it is destroyed after it: the directory outlives this
  // fixture's hold on the store.
  qiv::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
};

TEST_F(PlacedRecord, ReadsItsObjectAndArrayFormsAndNothingElse) {
  const Json record = rec::write_value(agent("Writer"));
  struct Case {
    Json value;
    std::string outcome;  // "folder/own" or the reader's error
  };
  // The first three rows read as objects: folder missing, folder null beside an unknown key "x"
  // that is ignored, and both folder fields given. The arrays show that the last two values may be
  // left off, while three values are too few because `record` is required.
  const std::vector<Case> cases = {
      {Json{{"project", "p-1"}, {"place", "lab"}, {"session", "s"}, {"record", record}}, "none/false"},
      {Json{{"project", "p-1"}, {"place", "lab"}, {"session", "s"}, {"record", record}, {"folder", nullptr}, {"x", 1}},
       "none/false"},
      {Json{{"project", "p-1"}, {"place", "lab"}, {"session", "s"}, {"record", record}, {"folder", "/w"}, {"own_folder", true}},
       "/w/true"},
      {Json::array({"p-1", "lab", "s", record}), "none/false"},
      {Json::array({"p-1", "lab", "s", record, "/w", true}), "/w/true"},
      {Json::array({"p-1", "lab", "s"}), "invalid length 3, expected struct Placed with 6 elements"},
      {Json{{"project", "p-1"}, {"place", "lab"}, {"record", record}}, "missing field `session`"},
      {Json{{"project", "p-1"}, {"place", 7}, {"session", "s"}, {"record", record}},
       "invalid type: integer `7`, expected a string"},
      {Json("p-1"), "invalid type: string \"p-1\", expected struct Placed"},
  };
  for (const auto& c : cases) {
    auto read = rec::read<Placed>(c.value);
    // Success and failure fold into one string, so a single comparison covers both: folder "/w"
    // with own_folder true gives "/w/true", and a failed read gives its message.
    const std::string got = read ? read->folder.value_or("none") + "/" + (read->own_folder ? "true" : "false")
                                 : read.error().message;
    EXPECT_EQ(got, c.outcome) << print_json(c.value);
  }
}

TEST_F(PlacedRecord, IsStoredUnderProjectAndAgentInTheProjectsScope) {
  ASSERT_TRUE(placed_put(*store, writer()));
  auto listed = store::store_record_list(*store, kPlacedKind, std::string_view("p-1"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // writer() has no folder, yet the key is stored, as null, and own_folder as false: both fields
  // are written even at their defaults.
  EXPECT_EQ((*listed)[0]["folder"], Json(nullptr));
  EXPECT_EQ((*listed)[0]["own_folder"], Json(false));
  auto row = store::store_record_get(*store, kPlacedKind, "p-1:Writer");
  ASSERT_TRUE(row && *row);

  // A row that does not read is absent to every reader.
  ASSERT_TRUE(store::store_record_put(*store, kPlacedKind, "p-1:Broken", "p-1", Json::array({"p-1", "lab", "s"})));
  // The three-value array was put straight into the store, past placed_put, under a valid id. The
  // single lookup gives none, and the list drops it without losing the Writer row beside it.
  EXPECT_FALSE(placed_get(*store, "p-1", "Broken"));
  ASSERT_EQ(placed_list(*store).size(), 1u);
  EXPECT_EQ(placed_list(*store)[0].record.name, "Writer");

  ASSERT_TRUE(placed_delete(*store, "p-1", "Writer"));
  ASSERT_TRUE(placed_delete(*store, "p-1", "Writer"));  // gone already: still fine
  EXPECT_FALSE(placed_get(*store, "p-1", "Writer"));
}

TEST_F(PlacedRecord, AnUpdateChangesOnlyWhatItIsGiven) {
  Placed stored = writer();
  stored.folder = "/there";
  stored.own_folder = true;
  ASSERT_TRUE(placed_put(*store, stored));

  // No record is passed, so the state must stay idle while the folder pair is replaced as a whole.
  auto kept = placed_update(*store, stored, std::nullopt, PlacedFolder{"/else", false});
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->record.state, orchestrate::AgentState::idle);
  EXPECT_EQ(placed_get(*store, "p-1", "Writer")->folder, "/else");

  // `stored` is out of date here, still holding "/there" and true. The update is accepted because
  // place and session match, and it starts from the row it re-reads, so "/else" and false survive.
  kept = placed_update(*store, stored, agent("Writer", orchestrate::AgentState::running), std::nullopt);
  ASSERT_TRUE(kept && *kept);
  const auto now = placed_get(*store, "p-1", "Writer");
  EXPECT_EQ(now->record.state, orchestrate::AgentState::running);
  EXPECT_EQ(now->folder, "/else");
  EXPECT_FALSE(now->own_folder);
}

// The other change lands after the caller read the record and before the
// update writes it: a delete (an end, a way home) or a move to another chat.
TEST_F(PlacedRecord, AnUpdateNeverBringsBackADeletedRecordNorWritesOverAMovedOne) {
  const Placed seen = writer();
  ASSERT_TRUE(placed_put(*store, seen));
  // The hook runs inside placed_update before its lock, so the delete falls between the caller's
  // read and the update's own. The update then finds no row and must not write one from `seen`.
  set_placed_update_hook([&] { ASSERT_TRUE(placed_delete(*store, "p-1", "Writer")); });
  auto kept = placed_update(*store, seen, agent("Writer", orchestrate::AgentState::running), PlacedFolder{"/w", true});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_FALSE(placed_get(*store, "p-1", "Writer"));

  ASSERT_TRUE(placed_put(*store, seen));
  // Replaces the deleting hook. The row now exists but names s-2 while `seen` names s-1, so
  // neither the running state nor the "/w" folder may reach it.
  set_placed_update_hook([&] { ASSERT_TRUE(placed_put(*store, writer("s-2"))); });
  kept = placed_update(*store, seen, agent("Writer", orchestrate::AgentState::running), PlacedFolder{"/w", true});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  const auto now = placed_get(*store, "p-1", "Writer");
  EXPECT_EQ(now->session, "s-2");
  EXPECT_EQ(now->record.state, orchestrate::AgentState::idle);
  EXPECT_FALSE(now->folder);
}

TEST(PlacedHelpers, AgentProgramsOrderAndFolderRefusals) {
  // The refused models are an empty name, a name that starts with a colon, another prefix, and no
  // model at all.
  const std::vector<std::pair<std::optional<std::string>, bool>> models = {
      {"agent:coder", true}, {"agent:coder:fast", true}, {"agent:", false},
      {"agent::x", false},   {"mock:big", false},        {std::nullopt, false}};
  for (const auto& [model, program] : models) {
    orchestrate::AgentRecord r = agent("a");
    r.spec.model = model;
    EXPECT_EQ(record_names_agent(r), program) << model.value_or("none");
  }

  // The sort keys come out as 5, 0, 9, 0 and 0: a missing value, -3 and 2.5 all count as 0. Nine
  // and five lead, and the three zeros keep their input order because the sort is stable.
  std::vector<Json> rows = {Json{{"n", "five"}, {"updated_ms", 5}}, Json{{"n", "missing"}},
                            Json{{"n", "nine"}, {"updated_ms", 9}}, Json{{"n", "minus"}, {"updated_ms", -3}},
                            Json{{"n", "half"}, {"updated_ms", 2.5}}};
  order_by_updated_ms(rows);
  std::vector<std::string> order;
  for (const auto& row : rows) order.push_back(row["n"]);
  EXPECT_EQ(order, (std::vector<std::string>{"nine", "five", "missing", "minus", "half"}));

  // Only the words "unknown variant" are looked for, so text around them does not matter and is
  // dropped from the answer.
  EXPECT_EQ(folder_change_refusal("lab", "bad: unknown variant `agent_folder`, expected one of"),
            "Update QIV on lab to change its folders");
  EXPECT_EQ(folder_change_refusal("lab", "lab is not answering"), "lab is not answering");
}

}  // namespace
}  // namespace qiv::ui
