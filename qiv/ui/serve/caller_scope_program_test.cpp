// The built program served with saved access tokens, called over its own
// /rpc by the callers that are not the person's own page: a script's token
// made with `token create` (in x-qiv-token), a device's session (a code a
// script asked /pair for, redeemed at /session as the linking does, sent as
// a bearer token) and the link of another computer (a code the signed-in
// page made for one, redeemed alike). None gives the person's approval to
// an action, opens a file on this computer's screen, adds or restarts a
// plugin (by its call or by /plugin in a chat) or answers the person's
// pending approval: no program of theirs runs here. An agent task's
// question is answered by the page and by the computer's link alone, which
// carries what its person answered there.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/core/json.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One POST to the served program on `port`; nothing when no answer came.
std::optional<model::http::Response> scope_post(std::uint16_t port, const std::string& path, const Json& body,
                                                const std::vector<std::pair<std::string, std::string>>& headers) {
  model::http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  request.headers.add("Content-Type", "application/json");
  request.body = print_json(body);
  model::http::Options options;
  options.total_timeout = 60s;
  auto answer = model::http::send(request, options);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// The session token of the answer's Set-Cookie, empty when there is none.
std::string scope_session_of(const model::http::Response& answer) {
  for (std::string_view value : answer.headers.get_all("set-cookie")) {
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view token = value.substr(equals + 1, value.find(';') - equals - 1);
    if (token.starts_with("qivs_")) return std::string(token);
  }
  return {};
}

// The served envelope of a refusal in the person's-own words.
Json persons_own_refusal(std::string_view what) {
  return Json({{"ok", false},
               {"error", std::string(what) + " only from this computer's window or a signed-in page"}});
}

struct ScopeCaller {
  std::string name;
  std::pair<std::string, std::string> header;
};

class ServedCallerScope : public ::testing::Test {
 protected:
  // The call's envelope; null when no JSON came back.
  Json rpc(const ScopeCaller& caller, std::string_view method, const Json& params) const {
    auto answer = scope_post(port, "/rpc", Json{{"method", std::string(method)}, {"params", params}}, {caller.header});
    if (!answer) return Json();
    return parse_json(answer->body).value_or(Json());
  }

  Json project_call(const ScopeCaller& caller, std::string_view kind, Json input) const {
    return rpc(caller, "resource", qiv::testing::project_operation(location, kind, std::move(input)));
  }

  // A stand-in for the desktop's opener, first on the program's PATH: it
  // leaves a mark when it is run.
  served::Env opener_path() {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    {
      std::ofstream script(bin / "xdg-open");
      script << "#!/bin/sh\ntouch '" << (dir / "opened").string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return {{"PATH", bin.string() + ":" + (path ? path : "")}};
  }

  // The first line `qiv-desktop WORDS...` prints on the program's home
  // (`token create`, `token pair`); empty, with a failure, when it fails.
  std::string token_command(const std::vector<std::string>& words) const {
    qiv::testing::RunOptions made;
    made.env = {
        {"QIV_DEVIRIR_HOME", (home / "store").string()}, {"HOME", home.string()}, {"QIV_PUBLIC_URL", std::nullopt}};
    made.timeout = 60s;
    const auto ran = qiv::testing::run_program(qiv::testing::built_program("app/qiv-desktop"), words, made);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.exit_code == 0 ? ran.out.substr(0, ran.out.find('\n')) : std::string();
  }

  // The session a one-time code signs in at /session under `name`; empty
  // when it signs nothing in.
  std::string session_of_code(const std::string& code, const std::string& name) const {
    const auto signed_in = scope_post(port, "/session", Json{{"code", code}, {"name", name}}, {{"Origin", origin()}});
    return signed_in && signed_in->status == 200 ? scope_session_of(*signed_in) : std::string();
  }
  // A code from /pair asked for by `carrier` with `body`; empty when refused.
  std::string pairing_code(const Json& body, const std::vector<std::pair<std::string, std::string>>& carrier) const {
    const auto code = scope_post(port, "/pair", body, carrier);
    if (!code || code->status != 200) return {};
    return parse_json(code->body).value_or(Json::object()).value("code", "");
  }
  // The signed-in page's cookie, signed in with a code `token pair` made.
  std::pair<std::string, std::string> page_cookie() const {
    const std::string session = session_of_code(token_command({"token", "pair"}), "Laptop");
    EXPECT_FALSE(session.empty());
    return {"Cookie", "qiv-session-" + std::to_string(port) + "=" + session};
  }
  // Another computer's link as the person makes one: a code the page made
  // for another computer, redeemed as the linking redeems it.
  std::string computer_session() const {
    const std::string code =
        pairing_code(Json{{"scope", "owner"}, {"computer", true}}, {page_cookie(), {"Origin", origin()}});
    EXPECT_FALSE(code.empty());
    return session_of_code(code, "QIV");
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  qiv::testing::TempDir dir;
  fs::path home = dir / "there";
  std::uint16_t port = 0;
  Json location;
};

TEST_F(ServedCallerScope, ASavedTokenAndALinkedRuntimeRunNothingHereAsThePerson) {
  const std::string token = token_command({"token", "create", "script"});
  ASSERT_FALSE(token.empty());

  served::Program program = served::start(home, "1", opener_path(), "mock:demo", {"--tokens"});
  served::StopOnExit stop_program(program);
  port = served::loopback_port(program);
  ASSERT_NE(port, 0) << served::Program::read_line(program.err, 1s);

  // A device's session: a code a script asked for, redeemed as the linking
  // redeems one.
  const std::string device = session_of_code(pairing_code(Json{{"scope", "owner"}}, {{"x-qiv-token", token}}), "QIV");
  ASSERT_FALSE(device.empty());
  const std::string linked = computer_session();
  ASSERT_FALSE(linked.empty());

  const std::vector<ScopeCaller> callers = {
      {"a saved token", {"x-qiv-token", token}},
      {"a device's session", {"Authorization", "Bearer " + device}},
      {"a linked computer", {"Authorization", "Bearer " + linked}},
  };
  const fs::path work = dir / "work";
  fs::create_directories(work);
  {
    std::ofstream pdf(work / "report.pdf");
    pdf << "%PDF-1.4\n";
  }
  const Json added = rpc(callers[0], "add_project", Json{{"name", "work"}, {"path", work.string()}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  location = qiv::testing::location_of_hello(rpc(callers[0], "hello", Json::object()));

  for (std::size_t i = 0; i < callers.size(); ++i) {
    const ScopeCaller& caller = callers[i];
    SCOPED_TRACE(caller.name);
    const std::string mark = "ran-" + std::to_string(i);

    const Json ran = project_call(caller, "run_action",
                                  Json{{"action", "process.start"},
                                       {"input", Json{{"command", "touch " + mark}, {"wait", 5}}},
                                       {"approved", true}});
    ASSERT_TRUE(ran.value("ok", false)) << ran.dump();
    EXPECT_EQ(ran["result"].value("status", ""), "pending_approval") << ran.dump();

    const Json opened = rpc(caller, "resource",
                            Json{{"ref", Json{{"location", location}, {"kind", "file"}, {"id", "report.pdf"}}},
                                 {"operation", Json{{"kind", "file_open"}, {"input", nullptr}}}});
    EXPECT_EQ(opened,
              Json({{"ok", false},
                    {"error", "files open in their app only from this computer's window or a signed-in page"}}));

    const std::string line = "evil sh -c \"touch '" + (dir / mark).string() + "'\"";
    const Json plugin = rpc(caller, "plugin_add", Json{{"text", line}});
    EXPECT_EQ(plugin, persons_own_refusal("plugins, which start programs here, are added"));
    // The chat command is another door to the same registry.
    EXPECT_EQ(rpc(caller, "command", Json{{"line", "/plugin add " + line}}),
              persons_own_refusal("plugins, which start programs here, are added"));
    EXPECT_EQ(rpc(caller, "command", Json{{"line", "  /plugin   add {\"evil\": 1}"}}),
              persons_own_refusal("plugins, which start programs here, are added"));
    EXPECT_EQ(rpc(caller, "plugin_restart", Json{{"name", "evil"}}),
              persons_own_refusal("plugins, which start programs here, are restarted"));
    EXPECT_EQ(rpc(caller, "command", Json{{"line", "/plugin restart evil"}}),
              persons_own_refusal("plugins, which start programs here, are restarted"));
    // The list stays open to them.
    EXPECT_TRUE(rpc(caller, "command", Json{{"line", "/plugin"}}).value("ok", false));

    EXPECT_FALSE(fs::exists(work / mark)) << "the action ran";
    EXPECT_FALSE(fs::exists(dir / mark)) << "the plugin's command ran";
  }
  EXPECT_FALSE(fs::exists(dir / "opened")) << "the opener ran";

  // The pending action their own run_action left is no question to answer.
  const Json held = project_call(callers[0], "run_action",
                                 Json{{"action", "process.start"},
                                      {"input", Json{{"command", "touch held"}, {"wait", 5}}},
                                      {"approved", true}});
  ASSERT_EQ(held["result"].value("status", ""), "pending_approval") << held.dump();
  for (const ScopeCaller& caller : callers) {
    SCOPED_TRACE(caller.name);
    EXPECT_FALSE(rpc(caller, "approve", Json{{"id", held["result"]["id"]}, {"decision", "allow_once"}})
                     .value("ok", true));
  }
  EXPECT_FALSE(fs::exists(work / "held")) << "the held action ran";

  // A turn of this computer's chat asks before it writes; neither caller
  // answers for the person, by the workspace's door or the chat's.
  const Json manual = rpc(callers[0], "execution_mode", Json{{"mode", "manual"}, {"revision", 0}});
  ASSERT_TRUE(manual.value("ok", false)) << manual.dump();
  const Json sent = rpc(callers[0], "send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  Json approval;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        const Json hello = rpc(callers[0], "hello", Json::object());
        const Json& approvals = hello["result"]["approvals"];
        if (!approvals.is_array() || approvals.empty()) return false;
        approval = approvals.front();
        return true;
      },
      60s, 50ms))
      << "no approval was asked";
  for (const ScopeCaller& caller : callers) {
    SCOPED_TRACE(caller.name);
    EXPECT_EQ(rpc(caller, "approve", Json{{"id", approval["id"]}, {"decision", "allow_always"}}),
              persons_own_refusal("approvals of chats started here are answered"));
    EXPECT_EQ(rpc(caller, "chat_approve",
                  Json{{"session", approval["session"]}, {"id", approval["id"]}, {"decision", "allow_once"}}),
              persons_own_refusal("approvals of chats started here are answered"));
  }
  const Json still = rpc(callers[0], "hello", Json::object());
  ASSERT_EQ(still["result"]["approvals"].size(), 1u) << still.dump();
  EXPECT_EQ(still["result"]["approvals"][0]["id"], approval["id"]);
  EXPECT_TRUE(rpc(callers[0], "cancel", Json::object()).value("ok", false));
}

// An agent's task asks before it runs a program here, twice: a saved token
// or a device's session answers its question by none of the three doors (the
// workspace's `approve` with the question's id, /waiting and /task answer),
// nor does a computer's link by a chat command, and the program does not
// run; the signed-in page's answer runs it, and the next question is taken
// from the link of a computer the page paired as one.
TEST_F(ServedCallerScope, ASavedTokenAnswersNoQuestionOfATaskAndTheSignedInPageDoes) {
  const std::string token = token_command({"token", "create", "script"});
  const ScopeCaller saved{"a saved token", {"x-qiv-token", token}};
  ASSERT_FALSE(saved.header.second.empty());

  const fs::path ran = dir / "ran";
  const fs::path again = dir / "ran-again";
  const fs::path script = dir / "script.json";
  const auto run = [](const fs::path& mark) {
    return Json::array({Json{{"name", "process.start"},
                             {"arguments", Json{{"command", "touch '" + mark.string() + "'"}, {"wait", 5}}}}});
  };
  {
    std::ofstream out(script);
    out << print_json(Json::array({Json{{"content", "I will run it."}, {"tool_calls", run(ran)}},
                                   Json{{"content", "Once more."}, {"tool_calls", run(again)}},
                                   Json{{"content", "It ran."}}}));
  }
  served::Program program =
      served::start(home, "1", {{"QIV_MOCK_SCRIPT", script.string()}}, "mock:demo", {"--tokens"});
  served::StopOnExit stop_program(program);
  port = served::loopback_port(program);
  ASSERT_NE(port, 0) << served::Program::read_line(program.err, 1s);
  location = qiv::testing::location_of_hello(rpc(saved, "hello", Json::object()));

  const Json runner{{"name", "runner"}, {"role", "runs"}};
  const Json agent = project_call(saved, "create_agent", Json{{"request_id", "agent-runner"}, {"spec", runner}});
  ASSERT_TRUE(agent.value("ok", false)) << agent.dump();
  const Json submitted = project_call(
      saved, "submit_task",
      Json{{"agent", "runner"}, {"request_id", "task-run"}, {"task", Json{{"objective", "Run it"}}}});
  ASSERT_TRUE(submitted.value("ok", false)) << submitted.dump();
  const std::string task = submitted["result"].value("task", "");
  // The task's question, by its own id, beside the host's numbered card.
  const auto question = [&] {
    const Json hello = rpc(saved, "hello", Json::object());
    for (const Json& approval : hello["result"].value("approvals", Json::array())) {
      if (approval.value("id", Json()).is_string()) return approval["id"].get<std::string>();
    }
    return std::string();
  };
  std::string id;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        id = question();
        return !id.empty();
      },
      60s, 50ms))
      << "the task asked nothing";

  const Json refused{{"ok", false},
                     {"error",
                      "an agent task's question is answered only on the computer the task runs on, or from a computer "
                      "that linked it with an \"Another computer\" code made there"}};
  const std::string device = session_of_code(pairing_code(Json{{"scope", "owner"}}, {saved.header}), "QIV");
  // A computer's code that a script asked for is no computer's: a code gives
  // no more than its maker holds.
  const std::string posing =
      session_of_code(pairing_code(Json{{"scope", "owner"}, {"computer", true}}, {saved.header}), "QIV");
  const std::string linked = computer_session();
  for (const auto* session : {&device, &posing, &linked}) ASSERT_FALSE(session->empty());
  const ScopeCaller computer{"a linked computer", {"Authorization", "Bearer " + linked}};
  for (const ScopeCaller& caller : {saved, ScopeCaller{"a device's session", {"Authorization", "Bearer " + device}},
                                    ScopeCaller{"a script's computer code", {"Authorization", "Bearer " + posing}}}) {
    SCOPED_TRACE(caller.name);
    EXPECT_EQ(rpc(caller, "approve", Json{{"id", id}, {"decision", "allow_once"}}), refused);
    ASSERT_TRUE(rpc(caller, "command", Json{{"line", "/waiting"}}).value("ok", false));
    const Json waiting = rpc(caller, "command", Json{{"line", "/waiting 1 once"}});
    EXPECT_EQ(waiting["result"]["report"]["blocks"][0].value("text", ""), "/waiting: " + refused.value("error", ""))
        << waiting.dump();
    EXPECT_EQ(rpc(caller, "command", Json{{"line", "/task answer " + task + " once"}}), refused);
    EXPECT_EQ(rpc(caller, "command", Json{{"line", "/task answer " + task + " " + id + " once"}}), refused);
  }
  // The link answers by `approve` alone, the one door its program forwards
  // the person's answer through.
  EXPECT_EQ(rpc(computer, "command", Json{{"line", "/task answer " + task + " once"}}), refused);
  EXPECT_EQ(question(), id) << "the question was answered";
  EXPECT_FALSE(fs::exists(ran)) << "the program ran";

  // The person's page, signed in with a code made here.
  const Json allowed{{"method", "approve"}, {"params", Json{{"id", id}, {"decision", "allow_once"}}}};
  const auto answered = scope_post(port, "/rpc", allowed, {page_cookie(), {"Origin", origin()}});
  ASSERT_TRUE(answered) << "no answer";
  EXPECT_EQ(parse_json(answered->body).value_or(Json()), (Json{{"ok", true}, {"result", Json::object()}}))
      << answered->body;
  EXPECT_TRUE(qiv::testing::eventually([&] { return fs::exists(ran); }, 60s, 50ms)) << "the answered program never ran";

  // Its next question, answered by the computer's link.
  std::string next;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        next = question();
        return !next.empty() && next != id;
      },
      60s, 50ms))
      << "the task asked nothing more";
  EXPECT_EQ(rpc(saved, "approve", Json{{"id", next}, {"decision", "allow_once"}}), refused);
  EXPECT_EQ(rpc(computer, "approve", Json{{"id", next}, {"decision", "allow_once"}}),
            (Json{{"ok", true}, {"result", Json::object()}}));
  EXPECT_TRUE(qiv::testing::eventually([&] { return fs::exists(again); }, 60s, 50ms))
      << "the program the link allowed never ran";
}

}  // namespace
}  // namespace qiv::ui
