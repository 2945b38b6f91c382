// Moving, listing, ending and re-foldering agents of a project here against
// a place that speaks the holding runtime's resource operations, with a real
// orchestrator and store on this side.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/chat/held_open.hpp"
#include "qiv/ui/host/own_task_drop_test_support.hpp"
#include "qiv/ui/places/placed/placed_calls.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui::testing {
namespace {

using orchestrate::AgentRecord;
using orchestrate::AgentState;

// The place "lab": a runtime holding the project's chat and its agents,
// answering the resource operations and the model questions.
class AgentPlace final : public PlaceLinks {
 public:
  // Built anew from `answering` and `address` under the lock, so a test can take the link down or
  // change its address between two calls.
  std::vector<PlaceLink> snapshot() override {
    std::lock_guard lock(mutex);
    return {PlaceLink{"lab", answering, false, "rt-lab", address}};
  }
  // Refuses with the method's name: the tests expect questions by way of `forward_held`, so one
  // sent by the plain link shows in the outcome.
  [[nodiscard]] std::expected<Json, UiError> forward(const PlaceLink&, std::string_view method, Json,
                                                     std::stop_token) override {
    return std::unexpected(ui_refusal("not asked: " + std::string(method)));
  }
  // Works in a fixed order: note the request, check the place, let `script` answer, then fall back
  // to the built-in answers. A refused or scripted question is therefore still in `sent`, and
  // `kinds()` counts attempts rather than successes.
  [[nodiscard]] std::expected<Json, UiError> forward_held(const interact::HeldChat& held, std::string_view method,
                                                          Json params, std::stop_token stop) override {
    {
      std::lock_guard lock(mutex);
      sent.emplace_back(std::string(method), params);
    }
    if (held.place != "lab") return std::unexpected(ui_not_found(held.place + " is not set up here"));
    // Empty for the model questions, which carry no operation; a script that compares only `kind`
    // thus lets them through.
    const std::string kind = method == "chat_resource" ? params["operation"]["kind"].get<std::string>() : "";
    // Runs with the mutex released. Some scripts block until a stop or a promise, and holding the
    // lock there would block other questions and the helpers that read `sent` or `agents`. A
    // script that gives no value falls through to the answers below.
    if (script) {
      if (auto scripted = script(std::string(method), kind, params, stop)) return std::move(*scripted);
    }
    std::lock_guard lock(mutex);
    // Both model questions share one answer. The default is an object, not an array, which
    // `place_offers_model` takes as offering whatever is asked.
    if (method == "chat_models" || method == "chat_worker_offers") return models;
    const Json& input = params["operation"]["input"];
    if (kind == "agents") return rec::write_value(agents);
    if (kind == "spawn_agent") {
      AgentRecord made;
      // `value()` throws on a spec that cannot be read, so a malformed request does not pass as a
      // started agent.
      made.spec = rec::read<orchestrate::AgentSpec>(input["spec"]).value();
      made.name = made.spec.name;
      // The same id as `held.remote_project` in the fixture: the agent belongs to the project
      // there, not to the one here.
      made.project = made.scope = "remote-1";
      made.updated_ms = 7;
      // A new agent replaces the record of that name. After going there, home and there again, one
      // `Writer` is left, so `there()` does not find the terminated one first.
      std::erase_if(agents, [&](const AgentRecord& a) { return a.name == made.name; });
      agents.push_back(made);
      return rec::write_value(made);
    }
    if (kind == "terminate_agent") {
      // Marks the record and keeps it, so a test can tell an ended agent from one that was not
      // made. An unknown name changes nothing and still gets an empty object.
      for (auto& a : agents) {
        if (a.name == input["agent"]) a.state = AgentState::terminated;
      }
      return Json::object();
    }
    if (kind == "agent_folder") {
      // Three cases: no `path` key only asks, a string sets the folder, and null goes back to the
      // default. So "/lab/work" answers `own_folder` true, and a later null answers "/lab/default"
      // with `own_folder` false.
      if (input.contains("path")) folder = input["path"].is_string() ? input["path"].get<std::string>() : "/lab/default";
      return Json{{"folder", folder}, {"own_folder", folder != "/lab/default"}};
    }
    return std::unexpected(ui_refusal("unknown variant `" + kind + "`"));
  }

  // Names resource operations by their kind and other requests by their method, in the order they
  // arrived. The list is a copy, so the caller reads it without the lock.
  std::vector<std::string> kinds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [method, params] : sent) {
      out.push_back(method == "chat_resource" ? params["operation"]["kind"].get<std::string>() : method);
    }
    return out;
  }
  // Searches from the newest request back and returns its whole params, `ref` as well as
  // `operation`; null when no such operation was sent.
  Json last(std::string_view kind) {
    std::lock_guard lock(mutex);
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->first == "chat_resource" && it->second["operation"]["kind"] == kind) return it->second;
    }
    return nullptr;
  }

  // Guards the fields below against questions arriving on other threads; `script` is the
  // exception, being called without it.
  std::mutex mutex;
  // Only `snapshot()` reports this. `forward_held` would still answer, so an empty `sent` with the
  // link down shows that the host did not ask.
  bool answering = true;
  std::optional<std::string> address = "https://lab.lan";
  std::vector<AgentRecord> agents;
  Json models = Json::object();  // offers every model
  // One folder for the whole place, whichever agent is named.
  std::string folder = "/lab/default";
  std::vector<std::pair<std::string, Json>> sent;
  // Answers first when it gives an answer (outside the lock).
  std::function<std::optional<std::expected<Json, UiError>>(const std::string& method, const std::string& kind,
                                                            const Json& params, std::stop_token stop)>
      script;
};

// Joins the real orchestrator and store to the `AgentPlace` through one stored held chat,
// `held-1`, which ties the project here to `remote-1` there. Tests act through host calls, then
// compare `here()`, `there()` and the stored placed record.
class PlacedCalls : public ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(true);
    // Only the fixture's project has an orchestrator; another id gets a refusal.
    project_orchestrators = [this](const Project& p) -> std::expected<std::shared_ptr<Orchestrator>, orchestrate::OrchError> {
      if (p.id == project.id) return orch;
      return std::unexpected(orchestrate::orch_refusal("no orchestrator"));
    };
    // Host and test share this object, so a test can change the place's agents and answers after
    // the host has begun to use it.
    host->places().links = place;
    held.session = "held-1";
    held.place = "lab";
    held.runtime = "rt-lab";
    held.project = project.id;
    held.remote_project = "remote-1";
    // Stored before a test moves anything: the place is reached through this record, and deleting
    // it later makes ending and homecoming fail.
    ASSERT_TRUE(store_put_held_chat(*store, held));
    spawn("Writer", "mock:big");
  }

  void spawn(const std::string& name, std::optional<std::string> model = std::nullopt) {
    AgentSpec spec;
    spec.name = name;
    spec.title = "The writer";
    spec.role = "writes";
    spec.model = std::move(model);
    // Held until the helper returns, so the spawn runs entirely under the orchestrator's tool
    // lock.
    auto lock = orch->agent_tool_lock().acquire({});
    auto made = orchestrate::spawn_agent(*orch, spec);
    ASSERT_TRUE(made) << made.error().full_text();
  }

  CallResult call(std::string_view method, Json params) { return host->call(method, params, CallStamp{}, {}); }
  // An empty `place` leaves the key out of the params, which is the request to come home.
  CallResult move(std::string place = "lab", std::string agent = "Writer") {
    Json params{{"project", project.id}, {"agent", agent}};
    if (!place.empty()) params["place"] = place;
    return call("agent_move", params);
  }
  // Works after a move too, because the agent here is terminated and its record stays.
  AgentState here(const std::string& name = "Writer") { return orch->agents().get(name).value().state; }
  // No value means the place has no record of that name, which differs from a record that is
  // terminated.
  std::optional<AgentState> there(const std::string& name = "Writer") {
    std::lock_guard lock(place->mutex);
    for (const auto& a : place->agents) {
      if (a.name == name) return a.state;
    }
    return std::nullopt;
  }

  std::shared_ptr<AgentPlace> place = std::make_shared<AgentPlace>();
  HeldChat held;
};

TEST_F(PlacedCalls, AnAgentGoesToLabComesBackToLifeThereOnlyAndComesHome) {
  auto moved = move();
  ASSERT_TRUE(moved) << outcome(moved);
  EXPECT_EQ(*moved, (Json{{"agent", "Writer"}, {"place", "lab"}, {"session", "held-1"}}));
  // The move leaves one live copy: ended here, idle there.
  EXPECT_EQ(here(), AgentState::terminated);
  EXPECT_EQ(there(), AgentState::idle);
  EXPECT_EQ(place->last("spawn_agent")["operation"]["input"]["spec"]["model"], "mock:big");  // answer not an array
  // The question is addressed with the place's own ids: project `remote-1` rather than the id used
  // here, and the held chat's session.
  EXPECT_EQ(place->last("agents")["ref"],
            (Json{{"location", {{"runtime", "rt-lab"}, {"project", "remote-1"}, {"session", "held-1"}}},
                  {"kind", "project"},
                  {"id", ""}}));
  auto placed = placed_get(*store, project.id, "Writer");
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->folder, "/lab/default");
  EXPECT_EQ(placed->session, "held-1");

  // The copy here came back; the same place again ends it and keeps the record.
  ASSERT_TRUE(call("agent_restore", Json{{"project", project.id}, {"agent", "Writer"}}));
  // Two copies are live now, here and on lab. That is the state the next move has to settle.
  ASSERT_EQ(here(), AgentState::idle);
  moved = move();
  ASSERT_TRUE(moved) << outcome(moved);
  EXPECT_EQ((*moved)["session"], "held-1");
  EXPECT_EQ(here(), AgentState::terminated);
  // Still one spawn after two moves: the second found the agent already placed and only ended the
  // copy here.
  EXPECT_EQ(std::ranges::count(place->kinds(), "spawn_agent"), 1);

  moved = move("");
  ASSERT_TRUE(moved) << outcome(moved);
  EXPECT_EQ(*moved, (Json{{"agent", "Writer"}, {"place", nullptr}, {"session", nullptr}}));
  EXPECT_EQ(here(), AgentState::idle);
  EXPECT_EQ(there(), AgentState::terminated);
  // The record is gone once the agent is home, so later calls treat it as local.
  EXPECT_FALSE(placed_get(*store, project.id, "Writer"));

  // Home and no place: nothing, for a name the project lacks too.
  EXPECT_EQ(outcome(move("", "Nobody")), R"(ok {"agent":"Nobody","place":null,"session":null})");
}

TEST_F(PlacedCalls, AWayHomeThatStoppedHalfWayFinishesWithoutASecondAgent) {
  ASSERT_TRUE(move());
  // The last attempt made the agent here again and then lost the place at
  // the termination.
  std::atomic<bool> refuse{true};
  // Refuses only the termination there. The flag is captured by reference, so clearing it lets the
  // retry through with the same script.
  place->script = [&](const std::string&, const std::string& kind, const Json&, std::stop_token)
      -> std::optional<std::expected<Json, UiError>> {
    if (kind == "terminate_agent" && refuse) return std::unexpected(ui_refusal("lab is not answering"));
    return std::nullopt;
  };
  EXPECT_EQ(outcome(move("")), "lab is not answering");
  // The agent is made live here before it is ended there, so a failure between the two leaves it
  // usable.
  EXPECT_EQ(here(), AgentState::idle);
  // The record is removed last. It has to survive this failure, or the retry would not know that a
  // copy on lab still needs ending.
  ASSERT_TRUE(placed_get(*store, project.id, "Writer"));
  const auto agents_before = orch->agents().list().size();

  refuse = false;
  ASSERT_TRUE(move(""));
  // The retry takes up the agent already live here; making another would raise the count.
  EXPECT_EQ(orch->agents().list().size(), agents_before);
  EXPECT_EQ(here(), AgentState::idle);
  EXPECT_EQ(there(), AgentState::terminated);
  EXPECT_FALSE(placed_get(*store, project.id, "Writer"));
}

// Another place: home first, then there; a place that then fails leaves
// the agent home and live.
TEST_F(PlacedCalls, AMoveToAnotherPlaceGoesHomeFirst) {
  ASSERT_TRUE(move());
  // The error is about the second leg only. The checks below show that the way home had already
  // finished and is not undone.
  EXPECT_EQ(outcome(move("lab2")), "lab2 is not set up here");
  EXPECT_EQ(here(), AgentState::idle);
  EXPECT_EQ(there(), AgentState::terminated);
  EXPECT_FALSE(placed_get(*store, project.id, "Writer"));
}

TEST_F(PlacedCalls, BadMovesAnswerTheirWordsAndWriteNothing) {
  Project child = Project::make("child", "");
  child.id = "p-2";
  // The project exists in the store but has a parent, and is refused in the same words as `p-9`,
  // which does not exist.
  child.parent = project.id;
  ASSERT_TRUE(store::store_project_put(*store, child));
  struct Case {
    Json params;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {Json{{"project", "p-2"}, {"agent", "Writer"}, {"place", "lab"}}, "there is no project `p-2` here"},
      {Json{{"project", "p-9"}, {"agent", "Writer"}}, "there is no project `p-9` here"},
      {Json{{"project", project.id}, {"agent", "Writer"}, {"place", "lab9"}}, "lab9 is not set up here"},
      {Json{{"project", project.id}, {"agent", "Nobody"}, {"place", "lab"}},
       "no agent `Nobody` in `" + project.id + "`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(call("agent_move", c.params)), c.outcome) << print_json(c.params);
  EXPECT_TRUE(placed_list(*store).empty());
  EXPECT_EQ(here(), AgentState::idle);
  // Tests for a value, not for a state: no agent of that name was ever made on the place.
  EXPECT_FALSE(there());

  // A terminated agent is no agent to move.
  ASSERT_TRUE(call("agent_end", Json{{"project", project.id}, {"agent", "Writer"}}));
  // The orchestrator still has the terminated record, yet the answer is the one for an unknown
  // name.
  EXPECT_EQ(outcome(move()), "no agent `Writer` in `" + project.id + "`");
  EXPECT_TRUE(placed_list(*store).empty());
}

TEST_F(PlacedCalls, APlaceThatStartsAnotherAgentOrCannotSayTheFolder) {
  place->script = [&](const std::string&, const std::string& kind, const Json&, std::stop_token)
      -> std::optional<std::expected<Json, UiError>> {
    if (kind == "spawn_agent") {
      AgentRecord other;
      // Answers the spawn with a well-formed record under another name. The move must compare the
      // name and not take a successful answer as proof.
      other.name = other.spec.name = "Other";
      other.project = other.scope = "remote-1";
      return rec::write_value(other);
    }
    return std::nullopt;
  };
  EXPECT_EQ(outcome(move()), "lab did not start `Writer`");
  EXPECT_TRUE(placed_list(*store).empty());
  // The agent here is ended only after the place has confirmed the right one, so this failure
  // costs nothing.
  EXPECT_EQ(here(), AgentState::idle);

  qiv::testing::LogCapture log("warn");
  place->script = [&](const std::string&, const std::string& kind, const Json&, std::stop_token)
      -> std::optional<std::expected<Json, UiError>> {
    // Fails the folder question only. By then the agent runs on the place, so the move still
    // succeeds and a warning takes the place of an error.
    if (kind == "agent_folder") return std::unexpected(ui_refusal("lab is not answering"));
    return std::nullopt;
  };
  ASSERT_TRUE(move());
  const auto placed = placed_get(*store, project.id, "Writer");
  ASSERT_TRUE(placed);
  // Left empty, meaning not known, rather than filled with a guess.
  EXPECT_FALSE(placed->folder);
  EXPECT_FALSE(placed->own_folder);
  const std::string text = log.text();
  EXPECT_NE(text.find("could not read a moved agent's folder"), std::string::npos) << text;
  EXPECT_NE(text.find("qiv_ui::host::placed"), std::string::npos) << text;
  EXPECT_NE(text.find("lab"), std::string::npos) << text;
}

TEST_F(PlacedCalls, ALiveAgentThereIsReusedAndTheModelQuestionDecidesTheModel) {
  {
    // Already live there: no model question, nothing made.
    std::lock_guard lock(place->mutex);
    AgentRecord live;
    live.name = live.spec.name = "Writer";
    live.project = live.scope = "remote-1";
    live.spec.model = "mock:big";
    place->agents.push_back(live);
  }
  ASSERT_TRUE(move());
  // The exact list proves both what was asked and what was not: no `chat_models` and no
  // `spawn_agent`, since a live agent of that name was found.
  EXPECT_EQ(place->kinds(), (std::vector<std::string>{"agents", "agent_folder"}));
  // Ends the copy on lab, so the next move cannot reuse it and has to ask about the model and
  // spawn.
  ASSERT_TRUE(move(""));

  // Not answered within 3 s: the model is kept, and the question is stopped.
  std::atomic<bool> stopped{false};
  std::atomic<bool> block{true};
  place->script = [&](const std::string& method, const std::string&, const Json&, std::stop_token stop)
      -> std::optional<std::expected<Json, UiError>> {
    if (method != "chat_models" || !block) return std::nullopt;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate stays false, so the wait ends by a stop request or after 30 s. `stopped`
    // becomes true only if the asker really cancelled the question.
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    stopped = stop.stop_requested();
    return std::unexpected(ui_refusal("stopped"));
  };
  ASSERT_TRUE(move());
  EXPECT_EQ(place->last("spawn_agent")["operation"]["input"]["spec"]["model"], "mock:big");
  // The move can return before the abandoned question has noticed the stop, so this allows it up
  // to 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(move(""));
  block = false;

  // Not offered: made without a model of its own (and so it comes home).
  place->models = Json::array({Json{{"provider", "mock"}, {"ready", false}, {"models", {"big"}}}});
  ASSERT_TRUE(move());
  EXPECT_EQ(place->last("spawn_agent")["operation"]["input"]["spec"]["model"], nullptr);
}

TEST_F(PlacedCalls, ASecondMoveOfTheSameAgentWaitsForTheFirstToArrive) {
  std::promise<void> asked;
  std::promise<void> go;
  auto release = go.get_future().share();
  std::atomic<int> agents_asked{0};
  place->script = [&](const std::string&, const std::string& kind, const Json&, std::stop_token)
      -> std::optional<std::expected<Json, UiError>> {
    // Only the first `agents` question is held. A later one must pass, since setting the promise a
    // second time would throw.
    if (kind == "agents" && agents_asked++ == 0) {
      asked.set_value();
      release.wait();
    }
    return std::nullopt;
  };
  auto first = std::async(std::launch::async, [&] { return move(); });
  // Waits until the first move is inside its question to the place, so the two moves below
  // certainly overlap with it.
  asked.get_future().wait();
  // Refused by agent and not by destination: the move home below gets the same words. These are
  // EXPECTs because leaving the test here would destroy `first`, whose destructor waits for a move
  // still held on `release`.
  EXPECT_EQ(outcome(move()), "`Writer` is being moved; try again when it has arrived");
  EXPECT_EQ(outcome(move("")), "`Writer` is being moved; try again when it has arrived");
  go.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(std::ranges::count(place->kinds(), "spawn_agent"), 1);
  // Arrived: it may move again.
  ASSERT_TRUE(move(""));
  EXPECT_FALSE(placed_get(*store, project.id, "Writer"));
}

TEST_F(PlacedCalls, AllAgentsListThePlacedOnesRefreshedBesideTheLocalOnes) {
  // Stays local, so the listing has to join rows of both kinds.
  spawn("Reader");
  ASSERT_TRUE(move());
  {
    // Changes the place's record directly, without the host knowing; only a refresh can bring
    // these values into the listing.
    std::lock_guard lock(place->mutex);
    place->agents[0].state = AgentState::running;
    place->agents[0].running = {"t-1"};
    // Far ahead of the present time in milliseconds, so the newest-first order puts this row at
    // index 0, where the checks below read it.
    place->agents[0].updated_ms = 4'000'000'000'000;
  }
  auto listed = call("agents", Json{{"all", true}});
  ASSERT_TRUE(listed) << outcome(listed);
  ASSERT_GE(listed->size(), 2u);
  const Json& row = (*listed)[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  // Compared as a list, so the order of the keys is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "project_name", "name", "title", "look", "role", "state",
                                            "asking", "running", "updated_ms", "preview", "program", "model",
                                            "description", "folder", "own_folder", "place", "session", "location"}));
  EXPECT_EQ(row["name"], "Writer");
  EXPECT_EQ(row["state"], "running");
  EXPECT_EQ(row["running"], Json::array({"t-1"}));
  EXPECT_EQ(row["asking"], false);
  EXPECT_EQ(row["preview"], "");
  EXPECT_EQ(row["program"], false);
  EXPECT_EQ(row["model"], "mock:big");
  EXPECT_EQ(row["project_name"], "Personal");
  EXPECT_EQ(row["location"], (Json{{"runtime", "rt-lab"}, {"project", "remote-1"}, {"session", "held-1"}}));
  // The refresh is written back to the store. The next step depends on it, as it lists the agent
  // from the stored record alone.
  EXPECT_EQ(placed_get(*store, project.id, "Writer")->record.state, AgentState::running);

  // Link down: nothing asked, the stored row listed.
  {
    std::lock_guard lock(place->mutex);
    place->answering = false;
    // Cleared so that `kinds()` shows only what the next listing asks.
    place->sent.clear();
  }
  listed = call("agents", Json{{"all", true}});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(place->kinds().empty());
  EXPECT_EQ((*listed)[0]["state"], "running");

  // A held chat without a runtime is reached by the link's address; a
  // deleted one leaves no location.
  held.runtime = "";
  ASSERT_TRUE(store_put_held_chat(*store, held));
  EXPECT_EQ((*call("agents", Json{{"all", true}}))[0]["location"]["runtime"], "https://lab.lan");
  ASSERT_TRUE(store::store_record_delete(*store, kHeldChatKind, "held-1"));
  EXPECT_EQ((*call("agents", Json{{"all", true}}))[0]["location"], nullptr);

  // Terminated there, or of a project gone here: not listed, still stored.
  Placed gone = *placed_get(*store, project.id, "Writer");
  // A changed project makes this a second record beside the first, which is why two are counted at
  // the end.
  gone.project = "p-gone";
  ASSERT_TRUE(placed_put(*store, gone));
  Placed ended = *placed_get(*store, project.id, "Writer");
  ended.record.state = AgentState::terminated;
  ASSERT_TRUE(placed_put(*store, ended));
  listed = call("agents", Json{{"all", true}});
  ASSERT_TRUE(listed);
  // Placed rows are told apart by their `place` key, which local rows lack.
  for (const auto& r : *listed) EXPECT_FALSE(r.contains("place")) << print_json(r);
  EXPECT_EQ(placed_list(*store).size(), 2u);
}

TEST_F(PlacedCalls, AFolderNotAnsweredInTimeKeepsTheStoredOneWithAWarning) {
  ASSERT_TRUE(move());
  qiv::testing::LogCapture log("warn");
  place->script = [&](const std::string&, const std::string& kind, const Json&, std::stop_token stop)
      -> std::optional<std::expected<Json, UiError>> {
    // Lets the `agents` question through, so one half of the refresh succeeds while the other runs
    // out of time.
    if (kind != "agent_folder") return std::nullopt;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    return std::unexpected(ui_refusal("stopped"));
  };
  {
    std::lock_guard lock(place->mutex);
    place->agents[0].state = AgentState::waiting;
  }
  auto listed = call("agents", Json{{"all", true}});
  ASSERT_TRUE(listed) << outcome(listed);
  // The new state is used although the folder question failed: the two answers are taken
  // separately.
  EXPECT_EQ((*listed)[0]["state"], "waiting");
  EXPECT_EQ((*listed)[0]["folder"], "/lab/default");
  const std::string text = log.text();
  EXPECT_NE(text.find("a placed agent's folder was not answered in time"), std::string::npos) << text;
}

// A place that answers only once the test opens its gate, reading its
// answer from itself as it does.
class GatedPlace final : public PlaceLinks {
 public:
  // Kept apart from the place and shared with the test, which still has to open it and count
  // answers after the host and its links are gone. The mutex guards the counters and `open`.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    int answered = 0;
    bool open = false;
  };
  explicit GatedPlace(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  std::vector<PlaceLink> snapshot() override { return {PlaceLink{"lab", true, false, "rt-lab", std::nullopt}}; }
  [[nodiscard]] std::expected<Json, UiError> forward(const PlaceLink&, std::string_view method, Json,
                                                     std::stop_token) override {
    return std::unexpected(ui_refusal("not asked: " + std::string(method)));
  }
  [[nodiscard]] std::expected<Json, UiError> forward_held(const interact::HeldChat&, std::string_view, Json,
                                                          std::stop_token) override {
    // A copy of its own keeps the mutex alive while this call waits, whatever becomes of the
    // member. It is declared before the lock, so the unlock comes first on return.
    const std::shared_ptr<Gate> gate = gate_;
    std::unique_lock lock(gate->mutex);
    ++gate->asked;
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->open; });
    // Read from the object itself after the wait. This is valid only if the asking task still owns
    // the place, which is what the test is about.
    Json answer = answer_;
    ++gate->answered;
    gate->changed.notify_all();
    return answer;
  }

 private:
  std::shared_ptr<Gate> gate_;
  Json answer_ = Json::array();
};

// The questions of a refresh are left running when their waiter gives up;
// the host may go meanwhile, its last reference dropped on one of its own
// tasks (where its tasks are not joined before its parts go): a question
// still running then keeps what it asks through.
TEST_F(PlacedCalls, AQuestionLeftRunningOutlivesAHostDroppedOnItsOwnTask) {
  ASSERT_TRUE(move());
  const std::vector<Placed> records{*placed_get(*store, project.id, "Writer")};
  auto gate = std::make_shared<GatedPlace::Gate>();
  // The test keeps no pointer to this place, unlike `place`, so nothing here can keep it alive by
  // accident.
  host->places().links = std::make_shared<GatedPlace>(gate);  // the host's alone
  std::stop_source gave_up;
  // Stopped before the call, so the refresh gives up waiting at once, yet still answers with one
  // entry for the one record.
  gave_up.request_stop();
  EXPECT_EQ(refresh_placed_agents(*host, records, gave_up.get_token()).size(), 1u);
  {
    std::unique_lock lock(gate->mutex);
    // One record means two questions, its agents and its folder. Both must be waiting inside the
    // place before the host is dropped, or the test would prove nothing. The lock ends with this
    // block, before the drop.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->asked == 2; }));
  }

  ASSERT_TRUE(drop_host_on_its_own_task(host)) << "the host outlived the task that held it last";

  std::unique_lock lock(gate->mutex);
  gate->open = true;
  gate->changed.notify_all();
  // The wait releases the lock, which lets both questions go on. A count of 2 means each read its
  // answer after the host had gone.
  EXPECT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->answered == 2; }));
}

TEST_F(PlacedCalls, EndingAndRefolderingAPlacedAgentHappenOnItsPlace) {
  ASSERT_TRUE(move());
  auto changed = call("agent_folder", Json{{"project", project.id}, {"agent", "Writer"}, {"path", "/lab/work"}});
  ASSERT_TRUE(changed) << outcome(changed);
  EXPECT_EQ(*changed, (Json{{"folder", "/lab/work"}, {"own_folder", true}}));
  EXPECT_EQ(placed_get(*store, project.id, "Writer")->folder, "/lab/work");
  changed = call("agent_folder", Json{{"project", project.id}, {"agent", "Writer"}, {"path", nullptr}});
  ASSERT_TRUE(changed) << outcome(changed);
  // The null has to be passed on as null. Without the key, the place would take the request as a
  // question and keep "/lab/work".
  EXPECT_EQ(place->last("agent_folder")["operation"]["input"], (Json{{"agent", "Writer"}, {"path", nullptr}}));
  EXPECT_EQ(placed_get(*store, project.id, "Writer")->folder, "/lab/default");

  struct Case {
    std::expected<Json, UiError> answer;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {std::unexpected(ui_refusal("unknown variant `agent_folder`, expected one of `agents`")),
       "Update QIV on lab to change its folders"},
      {Json{{"own_folder", true}}, "lab did not say the folder"},
      {Json{{"folder", 3}}, "lab did not say the folder"},
  };
  for (const auto& c : cases) {
    place->script = [&](const std::string&, const std::string& kind, const Json&, std::stop_token)
        -> std::optional<std::expected<Json, UiError>> {
      if (kind == "agent_folder") return c.answer;
      return std::nullopt;
    };
    EXPECT_EQ(outcome(call("agent_folder", Json{{"project", project.id}, {"agent", "Writer"}, {"path", "/x"}})),
              c.outcome);
    // A failed change leaves the stored folder as it was, so the record does not claim a folder
    // the place did not confirm.
    EXPECT_EQ(placed_get(*store, project.id, "Writer")->folder, "/lab/default");
  }
  // Back to the built-in answers for the steps that follow.
  place->script = {};

  ASSERT_TRUE(store::store_record_delete(*store, kHeldChatKind, "held-1"));
  EXPECT_EQ(outcome(call("agent_end", Json{{"project", project.id}, {"agent", "Writer"}})),
            "lab no longer holds `Writer`");
  EXPECT_EQ(outcome(move("")), "lab no longer holds `Writer`");
  // Both refusals leave the record in place, so the agent can still be ended once the held chat is
  // stored again.
  ASSERT_TRUE(placed_get(*store, project.id, "Writer"));
  ASSERT_TRUE(store_put_held_chat(*store, held));

  EXPECT_EQ(outcome(call("agent_end", Json{{"project", project.id}, {"agent", "Writer"}})), "ok {}");
  EXPECT_FALSE(placed_get(*store, project.id, "Writer"));
  EXPECT_EQ(there(), AgentState::terminated);
  // Already terminated by the move; ending the placed agent does not bring the copy here back.
  EXPECT_EQ(here(), AgentState::terminated);
}

TEST(PlaceOffersModel, ByProviderNameSuffixAndWorkerState) {
  // `ready` has to be the boolean true: the string "yes" of provider `odd` does not count, so
  // `odd:x` is not offered.
  const Json models = Json::array({Json{{"provider", "mock"}, {"ready", true}, {"models", {"big", "small:latest"}}},
                                   Json{{"provider", "cold"}, {"ready", false}, {"models", {"big"}}},
                                   Json{{"provider", "odd"}, {"ready", "yes"}, {"models", {"x"}}}});
  // A worker is matched by its own `spec` or by one in its `models`: `agent:multi:fast` is found
  // inside `agent:multi`. The state must be ready, which rules out `agent:slow`.
  const Json workers = Json::array({Json{{"state", "ready"}, {"spec", "agent:coder"}, {"models", Json::array()}},
                                    Json{{"state", "ready"}, {"spec", "agent:multi"},
                                         {"models", Json::array({Json{{"spec", "agent:multi:fast"}}})}},
                                    Json{{"state", "setup"}, {"spec", "agent:slow"}}});
  struct Case {
    std::string model;
    // Points at one of the tables in this test, so those have to outlive the cases.
    const Json* answer;
    bool offered;
  };
  const Json object = Json::object();
  const Json empty = Json::array();
  // `mock:big@2024` matches `big` without its `@` part, and `mock:small` matches `small:latest`;
  // `mock:tiny` matches neither. With no model name, as in `mock` or `mock:`, a ready provider is
  // enough. An empty array offers nothing, while an object offers even `anything:at-all`.
  const std::vector<Case> cases = {
      {"mock:big", &models, true},           {"mock:big@2024", &models, true},
      {"mock:small", &models, true},         {"mock:tiny", &models, false},
      {"mock", &models, true},               {"mock:", &models, true},
      {"cold:big", &models, false},          {"cold", &models, false},
      {"odd:x", &models, false},             {"none:big", &models, false},
      {"agent:coder", &workers, true},       {"agent:multi:fast", &workers, true},
      {"agent:slow", &workers, false},       {"agent:other", &workers, false},
      {"anything:at-all", &object, true},    {"mock:big", &empty, false},
  };
  for (const auto& c : cases) EXPECT_EQ(place_offers_model(c.model, *c.answer), c.offered) << c.model;
}

}  // namespace
}  // namespace qiv::ui::testing
