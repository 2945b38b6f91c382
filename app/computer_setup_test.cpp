// This build set up on another computer over ssh (the test's own sshd on
// loopback, with a scratch home): installed there, serving on its private
// socket, issuing its token, reached through the tunnel, and removed again;
// set up from the host, it is a place where a held chat runs its turns.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "app/remote_program.hpp"
#include "qiv/client/runtime_client.hpp"
#include "qiv/reach/setup.hpp"
#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/link_watch.hpp"
#include "qiv/reach/target.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/group_members.hpp"
#include "qiv/testing/ssh_test_server.hpp"
#include "qiv/testing/served_program.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/access/access_file.hpp"
#include "qiv/ui/places/computers/computers_test_support.hpp"
#include "qiv/ui/places/computers/setup_task_test_support.hpp"
#include "qiv/ui/places/computers/removal.hpp"
#include "qiv/ui/places/computers/setup_task.hpp"
#include "qiv/ui/places/computers/tunnel.hpp"
#include "qiv/ui/places/held/held_routes.hpp"
#include "qiv/ui/places/held/held_watch.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/dispatch/real_engine_support.hpp"
#include "qiv/ui/places/links/runtime_links.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct SetUpOverSsh : ::testing::Test, ui::testing::ComputersFixture {
  SetUpOverSsh() {
    peer.trust_host_key();
    // The program's own links: watched, over the runtime client.
    links = std::make_shared<interact::Links>(interact::link_watch_start(), ui::runtime_client_factory());
  }
  ~SetUpOverSsh() {
    // A served program the test left running there (it leads its own session).
    if (const auto pid = file_text(layout_state() / "serve.pid"); !pid.empty()) {
      qiv::testing::end_group_with_home(std::stoi(pid), peer.home());
    }
  }
  fs::path layout_state() const { return peer.home() / ".local/state/qiv-desktop"; }

  qiv::testing::SshTestServer peer;
};

TEST_F(SetUpOverSsh, InstallsThisBuildServesItsSocketIsReachedThroughTheTunnelAndIsRemoved) {
  ASSERT_NE(peer.port(), 0);
  const fs::path build = qiv::testing::built_program("app/qiv-desktop");
  ui::ComputersOptions options;
  options.ssh_config = peer.client_config();
  options.program = std::make_shared<ThisProgram>();
  options.builds = std::make_shared<ExecutableBuild>(build, QIV_VERSION);
  options.ssh = std::make_shared<ui::SshSetup>(std::weak_ptr<ui::Host>());
  auto computers = open(std::move(options));
  auto events = hub->subscribe();

  ASSERT_TRUE(computers->busy_insert("127.0.0.1"));
  ui::computer_setup_run(computers, *reach::SshTarget::parse("127.0.0.1"), "qiv-1a2b3c4d", {});

  std::vector<Json> expected;
  for (const char* step : {"connect", "look", "connect", "look", "install", "start", "pair", "tunnel"}) {
    expected.push_back(Json{{"kind", "computer_setup"}, {"target", "127.0.0.1"}, {"step", step}});
  }
  expected.push_back(Json{{"kind", "computer_setup"}, {"target", "127.0.0.1"}, {"done", true}, {"name", "127.0.0.1"}});
  ASSERT_EQ(ui::testing::setup_events(events), expected) << peer.log() << file_text(layout_state() / "serve.log");

  // This very build, serving there on a socket only its user may open.
  const fs::path installed = peer.home() / ".local/share/qiv-desktop/qiv-desktop";
  auto there = reach::digest_build(installed);
  auto here = reach::digest_build(build);
  ASSERT_TRUE(there && here);
  EXPECT_EQ(there->hex, here->hex);
  const fs::path socket = layout_state() / "sock/serve.sock";
  EXPECT_EQ(mode_of(socket), 0600);
  EXPECT_EQ(mode_of(socket.parent_path()), 0700);

  // The token it issued is kept here, and its access file there knows it.
  const auto token = secrets->items.at("computer:127.0.0.1");
  ui::AccessFile access(peer.home() / ".local/share/dev.dulsa.devirir/access.json");
  const auto info = access.lookup_scoped(token, ui::CredentialScope::owner);
  ASSERT_TRUE(info);
  const auto record = computers->find("127.0.0.1");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (reach::ComputerRecord{.name = "127.0.0.1",
                                            .target = "127.0.0.1",
                                            .socket = socket.string(),
                                            .linger = record->linger,
                                            .token = "qiv-1a2b3c4d",
                                            .url = std::nullopt}));

  // Reached through the tunnel's private socket, as the link reaches it.
  const fs::path tunnel = ui::tunnel_socket_path(dir / "reach/tunnels", "127.0.0.1");
  EXPECT_EQ(mode_of(tunnel), 0600);
  EXPECT_EQ(mode_of(dir / "reach"), 0700);
  auto hello = client::RuntimeClient(ui::tunnel_address(tunnel), token).hello();
  ASSERT_TRUE(hello) << hello.error().message;
  // The link's watcher reaches it through the tunnel too.
  ASSERT_TRUE(qiv::testing::eventually([&] { return links->status("127.0.0.1") == interact::kLinkAnswering; }, 30s));
  EXPECT_EQ(computers->list().at(0).at("state"), "ok");

  // Removal: the token revoked, the service stopped, its files gone there;
  // the tunnel and the link gone here.
  const auto pid = file_text(layout_state() / "serve.pid");
  ASSERT_FALSE(pid.empty());
  auto removed = ui::reach_remove_computer(*computers, "127.0.0.1", {}, {}, {});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(access.lookup_scoped(token, ui::CredentialScope::owner));
  for (int i = 0; i < 100 && ::kill(std::stoi(pid), 0) == 0; ++i) ::usleep(100'000);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the service still runs";
  for (const fs::path& gone : {installed, socket.parent_path(), layout_state() / "serve.pid",
                               layout_state() / "serve.log", tunnel}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(links->status("127.0.0.1"), interact::kNoLink);
  EXPECT_FALSE(computers->find("127.0.0.1"));
}

// This program there as the set-up installs it, with the demo script's
// model for its turns.
class ScriptedProgram final : public reach::RemoteProgram {
 public:
  std::string name() const override { return program_.name(); }
  std::vector<std::string> serve_arguments(std::string_view socket) const override {
    return program_.serve_arguments(socket);
  }
  std::vector<std::string> issue_token_arguments(std::string_view name) const override {
    return program_.issue_token_arguments(name);
  }
  std::vector<std::string> revoke_arguments(std::string_view name) const override {
    return program_.revoke_arguments(name);
  }
  std::vector<std::string> version_arguments() const override { return program_.version_arguments(); }
  std::vector<std::pair<std::string, std::string>> environment() const override {
    const char* source = std::getenv("QIV_SOURCE_DIR");
    auto pairs = program_.environment();
    pairs.emplace_back("QIV_MOCK_SCRIPT", (fs::absolute(source ? source : ".") / "page/demo/mock-script.json").string());
    return pairs;
  }
  std::optional<std::string> store_folder() const override { return program_.store_folder(); }
  std::optional<std::string> read_version(std::string_view output) const override {
    return program_.read_version(output);
  }
  std::optional<std::string> read_token(std::string_view output) const override { return program_.read_token(output); }

 private:
  ThisProgram program_;
};

// The same set-up started by the host's computer_add, as the page starts it:
// the computer is then a place, and a chat held there runs its turns over
// the tunnel.
TEST_F(SetUpOverSsh, AddedByTheHostItIsAPlaceWhereAHeldChatRunsOverTheTunnel) {
  ASSERT_NE(peer.port(), 0);
  const fs::path build = qiv::testing::built_program("app/qiv-desktop");
  auto host = ui::testing::open_engine_host(dir / "here", [&](interact::InteractionConfig& config, ui::HostOptions& options) {
    config.runtime_client = ui::runtime_client_factory();
    config.link_watcher = interact::link_watch_start();
    ui::add_held_chat_routes(options.routes);
    (void)ui::add_held_place_watchers(options);
    options.computers = [&](const std::shared_ptr<ui::Host>& opened) {
      ui::ComputersOptions settings;
      settings.ssh_config = peer.client_config();
      settings.reach_folder = dir / "reach";
      settings.secrets = secrets;
      settings.program = std::make_shared<ScriptedProgram>();
      settings.builds = std::make_shared<ExecutableBuild>(build, QIV_VERSION);
      settings.ssh = std::make_shared<ui::SshSetup>(opened);
      return ui::Computers::open(std::move(settings), opened->store_handle(), opened->engine().links(),
                                 opened->event_hub_handle());
    };
  });
  ASSERT_TRUE(host);
  const auto call = [&](std::string_view method, Json params) { return host->call(method, std::move(params), {}, {}); };
  const auto event_after = [&](std::uint64_t since, const std::function<bool(const Json&)>& match) {
    std::optional<Json> found;
    qiv::testing::eventually(
        [&] {
          for (const auto& event : host->event_hub().events_after(since).value_or(std::vector<ui::HostEvent>{})) {
            if (match(*event)) {
              found = *event;
              return true;
            }
          }
          return false;
        },
        120s, 20ms);
    return found;
  };

  auto from = host->event_hub().session_events("").seq;
  auto started = call("computer_add", Json{{"target", "127.0.0.1"}});
  ASSERT_TRUE(started) << started.error().full_text();
  EXPECT_EQ(*started, Json({{"started", true}}));
  const auto ended = event_after(from, [](const Json& e) {
    return e.value("kind", "") == "computer_setup" && (e.contains("done") || e.contains("failure"));
  });
  ASSERT_TRUE(ended) << peer.log();
  ASSERT_EQ(ended->value("name", ""), "127.0.0.1") << ended->dump() << file_text(layout_state() / "serve.log");

  // Listed among the places once its watcher reaches it through the tunnel.
  Json places;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        auto answer = call("places", Json::object());
        if (!answer) return false;
        places = *answer;
        const Json& list = places["places"];
        return list.size() == 1 && list[0].value("state", "") == "ok";
      },
      60s))
      << places.dump();
  EXPECT_EQ(places, (Json{{"here", "This computer"},
                          {"places", Json::array({Json{{"name", "127.0.0.1"}, {"state", "ok"}, {"project_terminal", true}}})},
                          {"can_add", true}}));

  // A chat held there: made, then a message whose turn finishes here.
  auto made = call("new_session", Json{{"place", "127.0.0.1"}, {"model", "mock:demo"}});
  ASSERT_TRUE(made) << made.error().full_text();
  const std::string session = (*made)["location"]["session"];
  ASSERT_FALSE(session.empty()) << made->dump();
  EXPECT_EQ(host->held_chats().current(), session);
  from = host->event_hub().session_events("").seq;
  auto sent = call("send", Json{{"text", "Pack for me"}});
  ASSERT_TRUE(sent) << sent.error().full_text();
  const auto finished = event_after(from, [&](const Json& e) {
    return e.value("kind", "") == "turn_finished" && e.value("session", "") == session;
  });
  ASSERT_TRUE(finished) << file_text(layout_state() / "serve.log");
  EXPECT_EQ(finished->value("ok", false), true) << finished->dump();
  EXPECT_FALSE(finished->value("answer", "").empty()) << "the demo script answered there";

  host->close();
}

// Two programs as a person runs them: this one served here, whose ssh (a
// stand-in that hands the real one the test server's settings) reaches the
// test's sshd, and the second one it sets up there over ssh. An agent task
// there asks before each file it writes (its model script given to the
// sessions by the sshd); the set-up's token is that computer's link, so a
// question waiting there is answered from here, while a token made there by
// hand still answers none.
class AnsweredOverSsh : public ::testing::Test {
 protected:
  AnsweredOverSsh()
      : peer({{"QIV_PROVIDER", "mock"}, {"QIV_MOCK_SCRIPT", script().string()}, {"QIV_MOCK_DELAY_MS", "0"}}) {
    peer.trust_host_key();
  }
  ~AnsweredOverSsh() override {
    if (const auto pid = file_text(peer.home() / ".local/state/qiv-desktop/serve.pid"); !pid.empty()) {
      qiv::testing::end_group_with_home(std::stoi(pid), peer.home());
    }
  }
  fs::path script() {
    return dir.write("asking.json", R"([
      {"content": "I will save the notes.", "tool_calls": [{"name": "files.write",
        "arguments": {"path": "notes.md", "text": "# Notes\n"}}]},
      {"content": "Saved notes.md.\nIt holds one heading."},
      {"content": "I will save the plan.", "tool_calls": [{"name": "files.write",
        "arguments": {"path": "plan.md", "text": "# Plan\n"}}]},
      {"content": "Saved plan.md.\nIt holds one heading."},
      {"content": "I will save the list.", "tool_calls": [{"name": "files.write",
        "arguments": {"path": "list.md", "text": "# List\n"}}]},
      {"content": "Saved list.md.\nIt holds one heading."}
    ])");
  }
  // The ssh this program finds first: the real one, with the test server's
  // settings.
  fs::path ssh_bin() {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F '" << peer.client_config().string() << "' \"$@\"\n";
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    return bin;
  }

  qiv::testing::TempDir dir;
  qiv::testing::SshTestServer peer;
};

TEST_F(AnsweredOverSsh, AQuestionWaitingThereIsAnsweredFromHereAndNotByAHandMadeToken) {
  ASSERT_NE(peer.port(), 0);
  const char* path = std::getenv("PATH");
  fs::create_directories(dir / "here");
  ui::served::Program here =
      ui::served::start(dir / "here", "1", {{"PATH", ssh_bin().string() + ":" + (path ? path : "/usr/bin:/bin")}});
  ui::served::StopOnExit stop_here(here);
  const ui::served::Address at = ui::served::address_of(ui::served::Program::read_line(here.out, 60s));
  ASSERT_NE(at.port, 0) << ui::served::Program::read_line(here.err, 1s);
  const auto call = [&](std::string_view method, Json params) { return ui::served::rpc(at, method, std::move(params), 30s); };

  // Set up by a target with a user: the computer is named by its host.
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  ASSERT_EQ(call("computer_add", Json{{"target", user + "@studio"}}), (Json{{"ok", true}, {"result", {{"started", true}}}}));
  Json listed;
  const bool linked = qiv::testing::eventually(
      [&] {
        listed = call("computers", Json::object());
        for (const Json& row : listed["result"].value("computers", Json::array())) {
          if (row.value("name", "") == "studio" && row.value("state", Json()) == "ok") return true;
        }
        return false;
      },
      240s, 200ms);
  ASSERT_TRUE(linked) << listed.dump() << peer.log();
  EXPECT_EQ(listed["result"]["computers"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["computers"][0]["target"], user + "@studio");

  // There, its set-up's token is the link of a computer; one made by hand
  // for a script is not.
  const fs::path store = peer.home() / ".local/share/dev.dulsa.devirir";
  qiv::testing::RunOptions by_hand;
  by_hand.env = {{"HOME", peer.home().string()}, {"QIV_DEVIRIR_HOME", store.string()}, {"QIV_TOKEN_FOR", std::nullopt}};
  by_hand.timeout = 60s;
  const auto made = qiv::testing::run_program(qiv::testing::built_program("app/qiv-desktop"), {"token", "create", "script"},
                                              by_hand);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.find('\n'));
  const auto access = parse_json(file_text(store / "access.json"));
  ASSERT_TRUE(access) << file_text(store / "access.json");
  std::map<std::string, bool> computers;
  for (const Json& entry : access->value("tokens", Json::array())) {
    computers[entry.value("name", "")] = entry.value("computer", false);
  }
  ASSERT_EQ(computers.size(), 2u) << access->dump();
  EXPECT_FALSE(computers.at("script"));
  EXPECT_TRUE(std::ranges::any_of(computers, [](const auto& kv) { return kv.first.starts_with("qiv-") && kv.second; }))
      << access->dump();

  // An agent there asks before it writes.
  const fs::path socket = peer.home() / ".local/state/qiv-desktop/sock/serve.sock";
  const client::RuntimeClient there("unix:" + socket.string(), token);
  auto hello = there.call("hello", Json::object());
  ASSERT_TRUE(hello) << hello.error().message;
  const Json location = qiv::testing::location_of_hello(Json{{"result", *hello}});
  const auto project_call = [&](std::string_view kind, Json input) {
    return there.call("resource", qiv::testing::project_operation(location, kind, std::move(input)));
  };
  ASSERT_TRUE(project_call("create_agent", Json{{"request_id", "agent-writer"},
                                                {"spec", Json{{"name", "writer"}, {"role", "writes"}}}}));
  const auto question_there = [&]() -> std::optional<std::string> {
    auto items = there.call("attention", Json::object());
    for (const Json& item : items ? *items : Json::array()) {
      if (item.value("kind", "") == "question") return item.value("id", "");
    }
    return std::nullopt;
  };
  const auto asked = [&](const char* task, const char* objective) {
    EXPECT_TRUE(project_call("submit_task", Json{{"agent", "writer"}, {"request_id", task}, {"task", {{"objective", objective}}}}));
    std::optional<std::string> id;
    EXPECT_TRUE(qiv::testing::eventually([&] { return (id = question_there()).has_value(); }, 60s)) << "nothing was asked";
    return id.value_or("");
  };
  const std::string first = asked("task-notes", "Save the notes");
  ASSERT_FALSE(first.empty());

  // The token made by hand answers it no more than before.
  auto refused = there.call("approve", Json{{"id", first}, {"decision", "allow_once"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "an agent task's question is answered only on the computer the task runs on, or from a computer that "
            "linked it with an \"Another computer\" code made there");
  EXPECT_EQ(question_there(), first);

  // Here it is listed under the computer's name and answered.
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        for (const Json& item : call("attention_all", Json::object())["result"].value("items", Json::array())) {
          if (item.value("runtime", "") == "studio" && item.value("id", "") == first) return true;
        }
        return false;
      },
      60s))
      << call("attention_all", Json::object()).dump();
  const Json answer{{"runtime", "studio"}, {"id", first}, {"decision", "allow_once"}};
  EXPECT_EQ(call("attention_answer", answer), (Json{{"ok", true}, {"result", {{"ok", true}}}}));
  auto folder = project_call("workspace", Json());
  ASSERT_TRUE(folder) << folder.error().message;
  const fs::path written = fs::path(folder->value("path", "")) / "notes.md";
  ASSERT_TRUE(qiv::testing::eventually([&] { return !question_there() && fs::exists(written); }, 60s))
      << "the answer was not taken there";
  EXPECT_EQ(file_text(written), "# Notes\n");

  // A question no longer waiting there is refused in that computer's words.
  EXPECT_EQ(call("attention_answer", answer),
            (Json{{"ok", false}, {"error", "studio: that question is no longer waiting"}}));

  // So is one the person answered there first, on a page signed in with a
  // code made there for a browser.
  const std::string plan = asked("task-plan", "Save the plan");
  ASSERT_FALSE(plan.empty());
  const auto code = qiv::testing::run_program(qiv::testing::built_program("app/qiv-desktop"), {"token", "pair", "desk"},
                                              by_hand);
  ASSERT_EQ(code.exit_code, 0) << code.err;
  const auto signed_in = qiv::testing::run_program(
      "/usr/bin/curl", {"-sS", "-i", "--unix-socket", socket.string(), "-X", "POST", "-H", "Content-Type: application/json",
                        "-H", "Origin: http://localhost", "--data",
                        Json{{"code", code.out.substr(0, code.out.find('\n'))}, {"name", "Desk"}}.dump(),
                        "http://localhost/session"});
  std::smatch cookie;
  ASSERT_TRUE(std::regex_search(signed_in.out, cookie, std::regex("qiv-session[^=]*=(qivs_[^;\r\n]+)"))) << signed_in.out;
  const client::RuntimeClient persons_page("unix:" + socket.string(), cookie[1].str());
  ASSERT_TRUE(persons_page.call("approve", Json{{"id", plan}, {"decision", "allow_once"}}));
  EXPECT_EQ(call("attention_answer", Json{{"runtime", "studio"}, {"id", plan}, {"decision", "allow_once"}}),
            (Json{{"ok", false}, {"error", "studio: that question is no longer waiting"}}));
  ASSERT_TRUE(qiv::testing::eventually([&] { return !question_there(); }, 60s)) << "the task asked again";

  // A question whose computer's link was removed here meanwhile is not
  // answered from here, and still waits there.
  const std::string second = asked("task-list", "Save the list");
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(call("computer_remove", Json{{"name", "studio"}, {"here_only", true}}), (Json{{"ok", true}, {"result", Json::object()}}));
  EXPECT_EQ(call("attention_answer", Json{{"runtime", "studio"}, {"id", second}, {"decision", "allow_once"}}),
            (Json{{"ok", false}, {"error", "studio is not linked here"}}));
  EXPECT_EQ(question_there(), second);
}

}  // namespace
}  // namespace qiv::app
