// The program itself served with --serve: the address it prints, a request
// over it, and the stop on Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;

TEST(ServedProgram, PrintsItsAddressServesAndStopsOnCtrlC) {
  for (const std::string grace : {"0", " 7 "}) {
    qiv::testing::TempDir dir;
    served::Program p = served::start(dir.path(), grace);
    const std::string line = served::Program::read_line(p.out, 60s);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line << served::Program::read_line(p.err, 1s);
    const auto slash = line.find('/', prefix.size());
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size(), slash - prefix.size())));
    const std::string rest = line.substr(slash);
    EXPECT_EQ(rest.size(), 2 + 6 + 32 + 1) << line;
    EXPECT_TRUE(rest.starts_with("/?token=")) << line;
    EXPECT_EQ(rest.find_first_not_of("0123456789abcdef", 8), rest.size() - 1) << line;

    testing::RawClient client(port);
    client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(testing::status_of(client.read_answer()), "200 OK");

    ASSERT_EQ(::kill(p.pid, SIGINT), 0);
    const std::string seconds = grace == "0" ? "0" : "7";
    EXPECT_EQ(served::Program::read_line(p.err, 30s),
              "stopping: letting work reach a safe point (up to " + seconds + "s)\n");
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(p.out);
    ::close(p.err);
  }
}

// A service manager's stop and a closed terminal end the served program as
// Ctrl-C does: the same line, the same grace, and a turn that is running
// stops at its safe point, so the next start finds it stopped, not cut off.
TEST(ServedProgram, StopsOnTermAndHangupAsOnCtrlCLettingARunningTurnFinish) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    qiv::testing::TempDir dir;
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + (i < 39 ? " " : "");
    const auto script = dir.write("slow-script.json", Json::array({Json{{"content", words}}}).dump());
    const served::Env env = {{"QIV_MOCK_SCRIPT", script.string()}, {"QIV_MOCK_DELAY_MS", "40"}};
    served::Program p = served::start(dir.path(), "30", env);
    const served::Address at = served::address_of(served::Program::read_line(p.out, 60s));
    ASSERT_NE(at.port, 0) << served::Program::read_line(p.err, 1s);
    const Json started = served::rpc(at, "send", Json{{"text", "Count for me"}});
    ASSERT_EQ(started.value("ok", false), true) << started.dump();

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(p.pid, signal), 0);
    EXPECT_EQ(served::Program::read_line(p.err, 30s), "stopping: letting work reach a safe point (up to 30s)\n");
    EXPECT_EQ(served::read_rest(p.err), "") << "nothing more: the work reached its safe point in time";
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s) << "within the grace";
    ::close(p.out);
    ::close(p.err);

    // The next start reads the turn as it ended, its answer whole.
    served::Program again = served::start(dir.path(), "0", env);
    const served::Address next = served::address_of(served::Program::read_line(again.out, 60s));
    ASSERT_NE(next.port, 0) << served::Program::read_line(again.err, 1s);
    const Json sessions = served::rpc(next, "sessions", Json{{"all", true}});
    std::optional<Json> turn;
    for (const Json& session : sessions.value("result", Json::array())) {
      const Json read = served::rpc(next, "chat_read", Json{{"session", session.value("id", "")}});
      for (const Json& row : read.value("result", Json::object()).value("transcript", Json::array())) {
        if (row.value("input", "") == "Count for me") turn = row;
      }
    }
    // Stopped at its safe point and saved as stopped; a turn cut off by the
    // end of the process would read as interrupted.
    ASSERT_TRUE(turn.has_value()) << sessions.dump();
    EXPECT_EQ(turn->value("interrupted", false), false) << turn->dump();
    EXPECT_FALSE(turn->contains("unfinished")) << turn->dump();
    EXPECT_EQ(turn->value("cancelled", false), true) << turn->dump();
    ASSERT_EQ(::kill(again.pid, SIGINT), 0);
    ASSERT_EQ(::waitpid(again.pid, &status, 0), again.pid);
    ::close(again.out);
    ::close(again.err);
  }
}

// Stopped once whatever read its output is gone, the program still stops as
// it does on a terminal's stop: its stopping line goes nowhere, and it ends
// with 0 rather than by the broken pipe.
TEST(ServedProgram, StopsAsOnTermWhenItsOutputIsClosed) {
  qiv::testing::TempDir dir;
  served::Program p = served::start(dir.path(), "0");
  const served::Address at = served::address_of(served::Program::read_line(p.out, 60s));
  ASSERT_NE(at.port, 0) << served::Program::read_line(p.err, 1s);
  ::close(p.out);
  ::close(p.err);
  ASSERT_EQ(::kill(p.pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by " << ::strsignal(WTERMSIG(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Ctrl-C lets a held task's turn finish: the program waits within the grace
// until its gate opens and ends with 0; a second Ctrl-C stops waiting.
TEST(ServedProgram, CtrlCWaitsForAHeldTaskUntilItsGateOpensAndASecondCtrlCEndsAtOnce) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "a second Ctrl-C" : "one Ctrl-C");
    qiv::testing::TempDir dir;
    served::HeldTask held(dir.path());
    ASSERT_TRUE(held.hold_a_task());

    ASSERT_EQ(::kill(held.program.pid, SIGINT), 0);
    EXPECT_EQ(served::Program::read_line(held.program.err, 30s),
              "stopping: letting work reach a safe point (up to 7s)\n");
    // While the gate stays shut the program waits: nothing more is said and
    // it has not ended.
    EXPECT_EQ(served::Program::read_line(held.program.err, 500ms), "");
    EXPECT_EQ(::waitpid(held.program.pid, nullptr, WNOHANG), 0) << "the program waits for the held task";

    const auto released = std::chrono::steady_clock::now();
    if (twice) {
      ASSERT_EQ(::kill(held.program.pid, SIGINT), 0);
      EXPECT_EQ(served::Program::read_line(held.program.err, 30s), "stopping now\n");
    } else {
      held.open_gate();
    }
    EXPECT_EQ(served::read_rest(held.program.err), "") << "in time: no word of work cut off";
    EXPECT_EQ(held.wait_for_end(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - released, 7s) << "ended once released, not at the grace's end";
    if (twice) {
      held.gate->cut();
    } else {
      EXPECT_EQ(held.service.requests().size(), 1U) << "the task took the answer and finished";
    }
  }
}


// A task of a suspended agent that waits, or has not started, is already at
// its safe point: one Ctrl-C ends the program within the grace, with or
// without saved tokens, and the task is still there at the next start.
TEST(ServedProgram, OneCtrlCStopsAProgramWhoseSuspendedAgentHoldsUnfinishedTasks) {
  using orchestrate::TaskState;
  for (const TaskState state : {TaskState::pending, TaskState::waiting, TaskState::suspended}) {
    for (const bool tokens : {false, true}) {
      SCOPED_TRACE(std::string(orchestrate::task_state_name(state)) + (tokens ? " with tokens" : ""));
      qiv::testing::TempDir dir;
      if (tokens) served::prepare_pairing(dir.path());
      Project top = Project::make("Notes", "");
      {
        auto store = store::store_open(dir.path() / "store").value();
        ASSERT_TRUE(store::store_project_put(*store, top));
        orchestrate::AgentRecord agent;
        agent.name = "scout";
        agent.project = top.id;
        agent.spec.name = "scout";
        agent.model = "mock:demo";
        agent.state = orchestrate::AgentState::suspended;
        ASSERT_TRUE(store::store_record_put(*store, "orch_agent", top.id + "/scout", top.id, agent.write_json()));
        orchestrate::TaskRecord task;
        task.id = "t-left";
        task.project = top.id;
        task.owner = "scout";
        task.objective = "carry on later";
        task.state = state;
        task.created_ms = 1'000;
        if (state == TaskState::waiting) task.waiting_on = "an answer";
        ASSERT_TRUE(store::store_record_put(*store, "orch_task", task.id, task.project, task.write_json()));
      }
      const std::vector<std::string> extra = tokens ? std::vector<std::string>{"--tokens"} : std::vector<std::string>{};
      served::Program p = served::start(dir.path(), "1", {}, "mock:demo", extra);
      ASSERT_NE(served::loopback_port(p), 0) << served::Program::read_line(p.err, 1s);

      ASSERT_EQ(::kill(p.pid, SIGINT), 0);
      EXPECT_EQ(served::Program::read_line(p.err, 30s), "stopping: letting work reach a safe point (up to 1s)\n");
      const auto signalled = std::chrono::steady_clock::now();
      int status = 0;
      while (::waitpid(p.pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - signalled < 20s) {
        ::usleep(20'000);
      }
      if (::waitpid(p.pid, &status, WNOHANG) == 0) {
        ADD_FAILURE() << "one Ctrl-C did not stop the program";
        ::kill(p.pid, SIGINT);
        ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(served::read_rest(p.err), "") << "nothing cut off: the task was at its safe point";
      ::close(p.out);
      ::close(p.err);

      auto store = store::store_open(dir.path() / "store").value();
      const auto kept = store::store_record_get(*store, "orch_task", "t-left");
      ASSERT_TRUE(kept && *kept) << "the task is still stored";
      const auto read = orchestrate::TaskRecord::read_json(**kept);
      ASSERT_TRUE(read);
      EXPECT_TRUE(orchestrate::is_unfinished(read->state)) << orchestrate::task_state_name(read->state);
      EXPECT_EQ(read->objective, "carry on later");
    }
  }
}

// Chats whose stored time of their last change does not read (hour 24, 30
// February, empty, free text), as a damaged file or another SQLite program
// leaves them: every form of the chat list answers, those chats last with
// their time unknown and the others in time order, and each one's
// transcript answers.
TEST(ServedProgram, AChatWhoseStoredTimeDoesNotReadIsListedLastAndItsTranscriptAnswers) {
  qiv::testing::TempDir dir;
  const Project project = Project::make("Notes", "");
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"chat-hour", "2030-06-01T24:00:00Z"}, {"chat-day", "2030-02-30T00:00:00Z"}, {"chat-empty", ""},
      {"chat-words", "last tuesday"}};
  {
    auto store = store::store_open(dir.path() / "store").value();
    ASSERT_TRUE(store::store_project_put(*store, project));
    const auto put = [&](const std::string& id, const Json& updated_at) {
      Json chat = SessionRecord::make(id, project.id, CarryPolicy{}, std::nullopt).write_json().value();
      chat["updated_at"] = updated_at;
      ASSERT_TRUE(store::store_session_put(*store, id, project.id, chat));
    };
    put("chat-older", "2030-06-01T10:00:00Z");
    for (const auto& [id, text] : damaged) put(id, text);
    // The reader's own forms: a lower-case "t" and "z", a leap second.
    put("chat-newer", "2030-06-01t10:00:00.5z");
    put("chat-leap", "2016-12-31T23:59:60Z");
  }
  served::Program program = served::start(dir.path(), "0");
  served::StopOnExit stop(program);
  const std::string line = served::Program::read_line(program.out, 60s);
  const served::Address at = served::address_of(line);
  ASSERT_NE(at.port, 0) << line << served::Program::read_line(program.err, 1s);

  const auto ids_of = [](const Json& answer) {
    std::vector<std::string> ids;
    for (const Json& chat : answer.value("result", Json::array())) ids.push_back(chat.value("id", ""));
    return ids;
  };
  for (const Json& params : {Json{{"all", true}}, Json{{"project", project.id}}, Json{{"general", true}}}) {
    SCOPED_TRACE(params.dump());
    const Json answer = served::rpc(at, "sessions", params);
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    std::vector<std::string> ids;
    for (const std::string& id : ids_of(answer)) {
      if (id.starts_with("chat-")) ids.push_back(id);
    }
    ASSERT_EQ(ids.size(), 7u) << answer.dump();
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3),
              (std::vector<std::string>{"chat-newer", "chat-older", "chat-leap"}))
        << answer.dump();
    for (const Json& chat : answer["result"]) {
      const std::string id = chat.value("id", "");
      if (id == "chat-hour" || id == "chat-day" || id == "chat-empty" || id == "chat-words") {
        EXPECT_EQ(chat.value("updated_at", ""), "1970-01-01T00:00:00Z") << id;
      }
    }
  }
  const Json current = served::rpc(at, "sessions", Json::object());
  EXPECT_TRUE(current.value("ok", false)) << current.dump();
  for (const auto& [id, text] : damaged) {
    SCOPED_TRACE(id);
    const Json read = served::rpc(at, "transcript", Json{{"session", id}});
    ASSERT_TRUE(read.value("ok", false)) << read.dump();
    EXPECT_EQ(read["result"], Json::array()) << read.dump();
  }
}

// A long chat keeps only its latest turns in memory: the trace of the last
// turn is answered from there, every earlier one from the store, and after
// a restart the chat reads back every turn with its trace.
TEST(ServedProgram, TurnsBeyondThoseKeptInMemoryAreReadFromTheStoreAndAfterARestart) {
  qiv::testing::TempDir dir;
  const auto script = dir.write("empty-script.json", "[]");
  const served::Env env = {{"QIV_MOCK_SCRIPT", script.string()}, {"QIV_MOCK_DELAY_MS", "0"}};
  constexpr std::size_t kTurns = interact::kKeptTurns * 2 + 1;
  std::string session;
  {
    served::Program p = served::start(dir.path(), "0", env);
    const served::Address at = served::address_of(served::Program::read_line(p.out, 60s));
    ASSERT_NE(at.port, 0) << served::Program::read_line(p.err, 1s);
    for (std::size_t i = 0; i < kTurns; ++i) {
      const Json sent = served::rpc(at, "send", Json{{"text", "ask " + std::to_string(i)}});
      ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
      ASSERT_TRUE(qiv::testing::eventually(
          [&] { return served::rpc(at, "working", Json::object()).value("result", Json::array()).empty(); }, 60s));
    }
    const Json hello = served::rpc(at, "hello", Json::object());
    session = hello.value("result", Json::object()).value("summary", Json::object()).value("session", Json::object())
                  .value("id", "");
    ASSERT_FALSE(session.empty()) << hello.dump();
    const auto trace_input = [&](Json params) {
      params["session"] = session;
      const Json trace = served::rpc(at, "chat_trace", params).value("result", Json());
      return trace.is_object() ? trace.value("input", "") : trace.dump();
    };
    EXPECT_EQ(trace_input(Json::object()), "ask " + std::to_string(kTurns - 1)) << "the last turn, from memory";
    EXPECT_EQ(trace_input(Json{{"index", 0}}), "ask 0") << "a turn long gone from memory, from the store";
    const Json live =
        served::rpc(at, "chat_read", Json{{"session", session}, {"limit", 1}}).value("result", Json::object());
    EXPECT_EQ(live.value("live", Json()), Json::array()) << "a saved turn's events are not held for replay";
    ASSERT_EQ(::kill(p.pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(p.pid, &status, 0), p.pid);
    ::close(p.out);
    ::close(p.err);
  }

  served::Program again = served::start(dir.path(), "0", env);
  const served::Address next = served::address_of(served::Program::read_line(again.out, 60s));
  ASSERT_NE(next.port, 0) << served::Program::read_line(again.err, 1s);
  const Json read = served::rpc(next, "chat_read", Json{{"session", session}, {"limit", kTurns}});
  const Json rows = read.value("result", Json::object()).value("transcript", Json::array());
  ASSERT_EQ(rows.size(), kTurns) << read.dump();
  for (std::size_t i = 0; i < kTurns; ++i) {
    EXPECT_EQ(rows[i].value("input", ""), "ask " + std::to_string(i)) << rows[i].dump();
    EXPECT_EQ(rows[i].value("has_trace", false), true) << rows[i].dump();
  }
  EXPECT_EQ(read.value("result", Json::object()).value("live", Json()), Json::array()) << "no turn is open";
  ASSERT_EQ(::kill(again.pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(again.pid, &status, 0), again.pid);
  ::close(again.out);
  ::close(again.err);
}

}  // namespace
}  // namespace qiv::ui
