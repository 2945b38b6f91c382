// The built program served with saved tokens on a seeded store (its
// orchestrators real, the mock model), asked over curl as a paired phone
// asks it: the home, chat, agent, projects and computers views, new chats,
// and a project Terminal running a real bash.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/automation_run.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using orchestrate::TaskState;

struct Curled {
  std::string status;
  std::string body;
  Json json() const { return parse_json(body).value_or(Json()); }
};

Curled views_program_curl(const std::string& base, const std::string& credential, const std::string& method, const std::string& path,
            const std::optional<Json>& body = std::nullopt) {
  std::vector<std::string> args = {"-sS", "-X", method, "-H", "Authorization: Bearer " + credential, "-w", "\n%{http_code}"};
  if (body) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", print_json(*body)});
  }
  args.push_back(base + path);
  auto r = qiv::testing::run_program("/usr/bin/curl", args);
  const auto cut = r.out.rfind('\n');
  if (cut == std::string::npos) return {"", r.out + r.err};
  return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

// What the program serves: the project "Notes" with a folder, its agent
// "scout" (main conversation "main-session", a thread "thread-1"), the
// scout's ended tasks, each state with its label, a task still to start,
// queued behind one the scout's suspension holds, and an automation run
// created a minute from now at a step its revision does not name, run by a
// runtime that lives (this test), so the program leaves it be.
struct Seeded {
  Project top = Project::make("Notes", "");
  Project scope = Project::make("Notes/scout", "");

  explicit Seeded(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "notes");
    auto store = store::store_open(home / "store").value();
    top.workspace = (home / "notes").string();
    EXPECT_TRUE(store::store_project_put(*store, top));
    scope.parent = top.id;
    EXPECT_TRUE(store::store_project_put(*store, scope));
    orchestrate::AgentRecord agent;
    agent.name = "scout";
    agent.project = top.id;
    agent.scope = scope.id;
    agent.spec.name = "scout";
    agent.session = "main-session";
    agent.model = "mock:demo";
    agent.state = orchestrate::AgentState::suspended;
    EXPECT_TRUE(store::store_record_put(*store, "orch_agent", top.id + "/scout", top.id, agent.write_json()));
    SessionRecord thread = SessionRecord::make("thread-1", scope.id, CarryPolicy{}, std::nullopt);
    EXPECT_TRUE(store::store_session_put(*store, "thread-1", scope.id, thread.write_json().value()));
    // Chats of the project with a model offered here, one no longer offered and none.
    for (const auto& [id, model] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"chat-offered", "openai:gpt-5"}, {"chat-gone", "nowhere:gone"}, {"chat-plain", std::nullopt}}) {
      const SessionRecord chat = SessionRecord::make(id, top.id, CarryPolicy{}, model);
      EXPECT_TRUE(store::store_session_put(*store, id, top.id, chat.write_json().value()));
    }

    const auto task = [&](std::string id, TaskState state, std::uint64_t created,
                          std::optional<std::string> thread_id = std::nullopt) {
      orchestrate::TaskRecord t;
      t.id = std::move(id);
      t.project = top.id;
      t.owner = "scout";
      t.objective = "do " + t.id;
      t.state = state;
      t.created_ms = created;
      t.thread = std::move(thread_id);
      if (state == TaskState::done || state == TaskState::failed || state == TaskState::cancelled) t.finished_ms = created;
      EXPECT_TRUE(store::store_record_put(*store, "orch_task", t.id, t.project, t.write_json()));
    };
    task("t-done", TaskState::done, 3'000);
    task("t-failed", TaskState::failed, 4'000);
    task("t-stopped", TaskState::cancelled, 5'000);
    task("t-thread", TaskState::done, 6'000, "thread-1");
    task("t-held", TaskState::suspended, 7'000);
    orchestrate::TaskRecord queued;
    queued.id = "t-queued";
    queued.project = top.id;
    queued.owner = "scout";
    queued.objective = "do t-queued";
    queued.state = TaskState::queued;
    queued.created_ms = 8'000;
    queued.after = {"t-held"};
    EXPECT_TRUE(store::store_record_put(*store, "orch_task", queued.id, queued.project, queued.write_json()));

    orchestrate::Run run;
    run.id = "r-future";
    run.project = top.id;
    run.automation = "a1";
    run.revision.draft.name = "Nightly";
    run.revision.draft.steps = {orchestrate::Step{.id = "s1", .name = "Gather", .action = {}}};
    run.phase = orchestrate::RunPhase::running;
    run.conversation = "conv-r-future";
    orchestrate::StepExecution unknown;
    unknown.id = "s9";
    unknown.phase = orchestrate::StepPhase::running;
    run.steps.push_back(std::move(unknown));
    run.owner = orchestrate::RunOwner{.token = "test-runtime", .pid = current_process_id(),
                                      .pid_start = current_process_start()};
    run.created_ms = static_cast<std::uint64_t>(std::time(nullptr)) * 1000 + 60'000;
    run.updated_ms = run.created_ms;
    const Json written = rec::try_write_value(run).value();
    EXPECT_TRUE(store::store_record_put(*store, orchestrate::kRunKind, run.id, top.id, written));

  }
};

struct ClientViewsProgramServed {
  served::Program program;
  served::StopOnExit stop{program};
  std::string base;
  std::string credential;
  std::string other;  // a second phone's

  ClientViewsProgramServed(const std::filesystem::path& home, const served::Pairing& pairing, const std::string& second_code)
      : program(served::start(home, "1", {}, "mock:demo", {"--tokens"})) {
    const std::uint16_t port = served::loopback_port(program);
    if (port == 0) return;
    base = "http://127.0.0.1:" + std::to_string(port);
    credential = served::pair_phone(base, pairing.code);
    other = served::pair_phone(base, second_code);
  }
  Curled get(const std::string& path) const { return views_program_curl(base, credential, "GET", path); }
  Curled post(const std::string& path, const Json& body, bool second = false) const {
    return views_program_curl(base, second ? other : credential, "POST", path, body);
  }
};

class ServedViews : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing = served::prepare_pairing(home.path());
    AccessFile access(home.path() / "store" / "access.json");
    second_code =
        access.create_pairing_code("Tablet", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
    seeded.emplace(home.path());
    served.emplace(home.path(), pairing, second_code);
    ASSERT_FALSE(served->base.empty()) << served::Program::read_line(served->program.err, 1s);
    ASSERT_FALSE(served->credential.empty());
    ASSERT_FALSE(served->other.empty());
  }

  qiv::testing::TempDir home;
  served::Pairing pairing;
  std::string second_code;
  std::optional<Seeded> seeded;
  std::optional<ClientViewsProgramServed> served;
};

TEST_F(ServedViews, APhoneReadsTheHomeChatsAnAgentsConversationProjectsAndComputers) {
  const std::string key = "agent:" + seeded->top.id + ":scout";
  const Curled home = served->get("/client/v1/home");
  ASSERT_EQ(home.status, "200") << home.body;
  const Json h = home.json();
  EXPECT_TRUE(h["sequence"].is_string()) << home.body;
  // The tasks' source before the runs'; the suspended task is not working,
  // the one queued behind it waits to start.
  ASSERT_EQ(h["working"].size(), 2u) << home.body;
  EXPECT_EQ(h["working"][0]["id"], "t-queued");
  EXPECT_EQ(h["working"][0]["step"], "Waiting to start");
  EXPECT_EQ(h["working"][0]["teammate"], "scout");
  EXPECT_EQ(h["working"][0]["chatId"], key);
  EXPECT_EQ(h["working"][1]["id"], "r-future");
  EXPECT_EQ(h["working"][1]["elapsedSeconds"], 0) << "created in the future";
  EXPECT_EQ(h["working"][1]["step"], "Working") << "a step the revision does not name";
  EXPECT_EQ(h["attention"], Json::array());

  const Curled chats = served->get("/client/v1/chats");
  ASSERT_EQ(chats.status, "200") << chats.body;
  ASSERT_FALSE(chats.json()["chats"].empty()) << chats.body;
  EXPECT_EQ(h["mostRecentChat"], chats.json()["chats"][0]);
  EXPECT_TRUE(chats.json()["sequence"].is_string());

  const Curled agent = served->get("/client/v1/chats/" + key);
  ASSERT_EQ(agent.status, "200") << agent.body;
  const Json a = agent.json();
  EXPECT_EQ(a["chat"]["id"], key);
  EXPECT_EQ(a["activeTurnId"], "t-held") << "the first task not ended";
  EXPECT_EQ(a["model"]["canSelect"], false);  // the agent is not idle
  std::vector<std::string> answers;
  for (const Json& m : a["messages"]) {
    if (m["role"] == "teammate") answers.push_back(m["body"].get<std::string>());
  }
  // The task still to start has no answer yet.
  EXPECT_EQ(answers, (std::vector<std::string>{"Done", "Could not finish", "Stopped", "Paused"})) << agent.body;

  const Curled thread = served->get("/client/v1/chats/thread-1");
  ASSERT_EQ(thread.status, "200") << thread.body;
  EXPECT_EQ(thread.json()["chat"]["id"], "thread-1");
  ASSERT_EQ(thread.json()["messages"].size(), 2u) << thread.body;
  EXPECT_EQ(thread.json()["messages"][0]["id"], "t-thread-input");

  const Curled conversations = served->get("/client/v1/agents/" + seeded->top.id + "/sc%6Fut/conversations");
  ASSERT_EQ(conversations.status, "200") << conversations.body;
  EXPECT_TRUE(conversations.json()["conversations"].is_array());
  const Curled missing = served->get("/client/v1/agents/" + seeded->top.id + "/nobody/conversations");
  EXPECT_EQ(missing.status, "404");
  EXPECT_EQ(missing.body, R"({"code":"agent_missing","display":"That agent is no longer available."})");

  const Curled projects = served->get("/client/v1/projects");
  ASSERT_EQ(projects.status, "200") << projects.body;
  bool listed = false;
  const Json project_rows = projects.json()["projects"];
  for (const Json& row : project_rows) {
    if (row["id"] == seeded->top.id) {
      listed = true;
      EXPECT_EQ(row["hasFolder"], true);
      EXPECT_EQ(row["name"], "Notes");
    }
  }
  EXPECT_TRUE(listed) << projects.body;
  const Curled computers = served->get("/client/v1/computers");
  ASSERT_EQ(computers.status, "200") << computers.body;
  const Json c = computers.json();
  EXPECT_EQ(c["computers"][0]["state"], "ok");
  EXPECT_EQ(c["computers"][0]["name"], c["here"]);
  EXPECT_FALSE(c.contains("sequence"));

  // A chat nobody has is not answered: the connection closes unanswered.
  const Curled gone = served->get("/client/v1/chats/no-such-chat");
  EXPECT_EQ(gone.status, "000") << gone.body;
}

// A chat whose stored time of its last change does not read, as a damaged
// file or another SQLite program leaves it: the home and the chats answer,
// that chat listed with its time unknown, last, and it opens.
TEST_F(ServedViews, AChatWhoseStoredTimeDoesNotReadIsListedLastAndOpens) {
  const std::string db = (home.path() / "store" / "meta.db").string();
  for (const auto& [id, damaged] : std::vector<std::pair<std::string, std::string>>{
           {"chat-gone", "2030-06-01T24:00:00Z"}, {"chat-plain", "2030-02-30T00:00:00Z"}}) {
    const auto r = qiv::testing::run_program(
        "/usr/bin/sqlite3", {"-cmd", ".timeout 10000", db,
                             "UPDATE sessions SET json=json_set(json,'$.updated_at','" + damaged + "') WHERE id='" +
                                 id + "'"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const Curled home_view = served->get("/client/v1/home");
  ASSERT_EQ(home_view.status, "200") << home_view.body;
  const Curled chats = served->get("/client/v1/chats");
  ASSERT_EQ(chats.status, "200") << chats.body;
  std::vector<std::string> unknown;
  std::vector<std::string> known;
  const Json listed = chats.json();
  for (const Json& chat : listed.value("chats", Json::array())) {
    const std::string id = chat.value("id", "");
    if (!id.starts_with("chat-")) continue;
    (chat.value("updatedAt", "") == "1970-01-01T00:00:00Z" ? unknown : known).push_back(id);
    if (!unknown.empty() && chat.value("updatedAt", "") != "1970-01-01T00:00:00Z") {
      ADD_FAILURE() << id << " comes after a chat whose time is unknown: " << chats.body;
    }
  }
  EXPECT_EQ(known, std::vector<std::string>{"chat-offered"}) << chats.body;
  EXPECT_EQ(std::set<std::string>(unknown.begin(), unknown.end()), (std::set<std::string>{"chat-gone", "chat-plain"}))
      << chats.body;
  for (const std::string id : {"chat-gone", "chat-plain"}) {
    const Curled chat = served->get("/client/v1/chats/" + id);
    EXPECT_EQ(chat.status, "200") << id << ": " << chat.body;
  }
}

TEST_F(ServedViews, AChatsModelIsTheOfferedOnesNameOrSaysItIsUnavailable) {
  const auto model_of = [&](const std::string& id) {
    const Curled chat = served->get("/client/v1/chats/" + id);
    EXPECT_EQ(chat.status, "200") << id << " " << chat.body;
    return chat.json().value("model", Json());
  };
  // The group and the model joined by " \u00b7 ", whether or not its key is set.
  EXPECT_EQ(print_json(model_of("chat-offered")),
            "{\"selection\":{\"spec\":\"openai:gpt-5\"},\"display\":\"OpenAI API \u00b7 gpt-5\",\"canSelect\":true}");
  EXPECT_EQ(print_json(model_of("chat-gone")), R"({"display":"Selected model unavailable","canSelect":true})");
  // Without a model of its own, the model its summary names: the program's.
  EXPECT_EQ(print_json(model_of("chat-plain")), R"({"display":"mock mock-script","canSelect":true})");
}

TEST_F(ServedViews, ANewChatIsOpenedOncePerRequestId) {
  const Json ask = {{"project", seeded->top.id}, {"requestId", "phone-1"}};
  const Curled first = served->post("/client/v1/chats", ask);
  ASSERT_EQ(first.status, "200") << first.body;
  const Curled again = served->post("/client/v1/chats", ask);
  ASSERT_EQ(again.status, "200") << again.body;
  EXPECT_EQ(first.json()["id"], again.json()["id"]);
  EXPECT_TRUE(first.json()["id"].get<std::string>().starts_with("client-"));

  Json other_model = ask;
  other_model["model"] = Json{{"spec", "anthropic:claude-sonnet-4-5"}};
  const Curled conflict = served->post("/client/v1/chats", other_model);
  EXPECT_EQ(conflict.status, "409");
  EXPECT_EQ(conflict.body,
            R"({"code":"request_conflict","display":"Keep the original choices or start a new chat."})");

  const Curled too_long = served->post("/client/v1/chats", Json{{"project", seeded->top.id}, {"requestId", std::string(129, 'r')}});
  EXPECT_EQ(too_long.status, "400");
  EXPECT_EQ(too_long.body, R"({"code":"invalid_request","display":"Choose a project and try again."})");

  // The new chat is listed and opens as a chat of its own.
  const Curled opened = served->get("/client/v1/chats/" + first.json()["id"].get<std::string>());
  ASSERT_EQ(opened.status, "200") << opened.body;
  EXPECT_EQ(opened.json()["messages"], Json::array());
  EXPECT_EQ(opened.json()["activeTurnId"], Json());
}

TEST_F(ServedViews, APhoneRunsAProjectTerminalWithARealShell) {
  const auto open = [&](int cols, int rows) {
    return served->post("/client/v1/terminals/open", Json{{"projectId", seeded->top.id},
                                                          {"copyLargeProject", false},
                                                          {"cols", cols},
                                                          {"rows", rows}});
  };
  const std::string unavailable =
      R"({"code":"terminal_unavailable","display":"This Terminal is not available. Check the project and computer."})";
  EXPECT_EQ(open(1, 1).body, unavailable);  // the width is checked before the height
  EXPECT_EQ(open(1001, 24).body, unavailable);
  const Curled wide = open(70000, 24);
  EXPECT_EQ(wide.status, "400");
  EXPECT_EQ(wide.body, R"({"code":"invalid_request","display":"Check the Terminal details and try again."})");

  const Curled opened = open(80, 24);
  ASSERT_EQ(opened.status, "200") << opened.body;
  const Json t = opened.json();
  const std::string handle = t["handle"].get<std::string>();
  const std::string generation = t["generation"].get<std::string>();
  EXPECT_EQ(t["computer"], "This computer");
  EXPECT_EQ(t["project"]["id"], seeded->top.id);
  EXPECT_TRUE(t["cursor"].is_string());

  const auto read = [&](const std::string& after, bool second = false) {
    return served->post("/client/v1/terminals/read",
                        Json{{"handle", handle}, {"generation", generation}, {"after", after}}, second);
  };
  const Curled wrote = served->post(
      "/client/v1/terminals/write",
      Json{{"handle", handle}, {"generation", generation}, {"sequence", "1"}, {"data", "echo qiv-$((6*7))\n"}});
  ASSERT_EQ(wrote.status, "200") << wrote.body;
  EXPECT_EQ(wrote.body, R"({"accepted":true})");
  Json chunk;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        chunk = read("0").json();
        return chunk.value("data", "").find("qiv-42") != std::string::npos;
      },
      20s))
      << print_json(chunk);
  EXPECT_TRUE(chunk["cursor"].is_string());
  EXPECT_EQ(chunk["base"], "0");
  // "+7" and "007" both read after offset 7.
  for (const std::string after : {"+7", "007"}) {
    const Json seven = read(after).json();
    EXPECT_EQ(seven["base"], "7") << after << " " << print_json(seven);
    EXPECT_EQ(seven["gap"], false);
  }
  const std::string stale = R"({"code":"terminal_stale","display":"This Terminal changed. Reopen it."})";
  for (const std::string after : {"", "-1", "abc"}) {
    const Curled refused = read(after);
    EXPECT_EQ(refused.status, "409") << after;
    EXPECT_EQ(refused.body, stale) << after;
  }
  EXPECT_EQ(read("0", true).body, stale);  // another device's token

  const std::string write_refused =
      R"({"code":"terminal_write_refused","display":"This Terminal did not accept that input. Reopen it before typing again."})";
  // Input of n bytes as lines the shell reads as no-op commands.
  const auto no_op_lines = [](std::size_t n) {
    std::string lines;
    while (lines.size() + 64 <= n) lines += ":" + std::string(62, 'x') + "\n";
    const std::size_t rest = n - lines.size();
    if (rest == 1) lines += "\n";
    if (rest > 1) lines += ":" + std::string(rest - 2, 'x') + "\n";
    return lines;
  };
  struct Write {
    std::size_t bytes;
    bool accepted;
  };
  int sequence = 2;
  for (const Write& w : {Write{16'385, false}, Write{16'384, true}, Write{16'383, true}}) {
    const std::string data = no_op_lines(w.bytes);
    ASSERT_EQ(data.size(), w.bytes);
    const Curled wrote_lines = served->post(
        "/client/v1/terminals/write",
        Json{{"handle", handle}, {"generation", generation}, {"sequence", std::to_string(sequence)}, {"data", data}});
    EXPECT_EQ(wrote_lines.body, w.accepted ? R"({"accepted":true})" : write_refused) << w.bytes;
    if (w.accepted) ++sequence;
  }
  const Curled theirs = served->post(
      "/client/v1/terminals/write",
      Json{{"handle", handle}, {"generation", generation}, {"sequence", std::to_string(sequence)}, {"data", "x"}}, true);
  EXPECT_EQ(theirs.body, write_refused);

  const Curled resized = served->post("/client/v1/terminals/resize",
                                      Json{{"handle", handle}, {"generation", generation}, {"cols", 100}, {"rows", 30}});
  EXPECT_EQ(resized.body, R"({"accepted":true})");
  const Curled tall = served->post("/client/v1/terminals/resize",
                                   Json{{"handle", handle}, {"generation", generation}, {"cols", 100}, {"rows", 1001}});
  EXPECT_EQ(tall.body, stale);
  const Curled their_end =
      served->post("/client/v1/terminals/end", Json{{"handle", handle}, {"generation", generation}}, true);
  EXPECT_EQ(their_end.body, R"({"code":"terminal_stale","display":"This Terminal already ended."})");

  const Curled ended = served->post("/client/v1/terminals/end", Json{{"handle", handle}, {"generation", generation}});
  EXPECT_EQ(ended.body, R"({"accepted":true})");
  const Curled twice = served->post("/client/v1/terminals/end", Json{{"handle", handle}, {"generation", generation}});
  EXPECT_EQ(twice.body, R"({"code":"terminal_stale","display":"This Terminal already ended."})");
}

}  // namespace
}  // namespace qiv::ui
