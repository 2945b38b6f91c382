// Another computer's runtime as this program reaches it: a second
// qiv-desktop served with saved access tokens, a token made for it with the
// `token` command, and the runtime client (alone, and behind the desktop's
// own links registry) calling it, following its events, and refused once
// the token is revoked.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/builder.hpp"
#include "qiv/client/runtime_client.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/model/cli/real_tools.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/app/host_options.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FailsWith;
using qiv::testing::HasValue;

// The first line of what `qiv-desktop token WORDS...` printed for the home
// folder `home`.
std::string token_command(const std::filesystem::path& home, const std::filesystem::path& user,
                          const std::vector<std::string>& words) {
  qiv::testing::RunOptions options;
  options.env = {{"QIV_DEVIRIR_HOME", home.string()}, {"HOME", user.string()}, {"QIV_PUBLIC_URL", std::nullopt}};
  options.timeout = 60s;
  std::vector<std::string> args = {"token"};
  args.insert(args.end(), words.begin(), words.end());
  auto run = qiv::testing::run_program(qiv::testing::built_program("app/qiv-desktop"), args, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, run.out.find('\n'));
}

// The next event whose "kind" is `kind`, passing over the others (the
// stream's keep-alives among them), within a deadline.
std::optional<Json> next_of_kind(client::RuntimeEvents& events, std::string_view kind) {
  LimitedStop give_up({}, 30s);
  while (auto event = events.next(give_up.token())) {
    if (event->is_object() && event->value("kind", "") == kind) return event;
  }
  return std::nullopt;
}

// This desktop's own host, built on `dir`/home with its chat on a one-line
// script; null (and a failure) when it does not open.
std::shared_ptr<ui::Host> desktop_host(qiv::testing::TempDir& dir) {
  const model::cli::ScopedEnv script{{"QIV_MOCK_SCRIPT", dir.write("script.json", R"([{"content": "Hello."}])").string()}};
  auto app = devirir_build(dir / "home", ui::LaunchOptions{.model = "mock:demo", .project = std::nullopt,
                                                            .extra = std::nullopt, .resume = false});
  if (!app) {
    ADD_FAILURE() << app.error().text();
    return nullptr;
  }
  auto opened = ui::Host::open(ui::desktop_host_options(*app), {});
  if (!opened) {
    ADD_FAILURE() << opened.error();
    return nullptr;
  }
  return opened->host;
}

TEST(LinkedRuntime, SecondProgramAnswersCallsAndEventsUntilItsTokenIsRevoked) {
  qiv::testing::TempDir dir;
  const auto there = dir / "store";  // the served program's home folder
  const std::string token = token_command(there, dir.path(), {"create", "desktop"});
  ASSERT_THAT(token, ::testing::StartsWith("qiv_"));

  ui::served::Program served = ui::served::start(dir.path(), "0", {}, "mock:demo", {"--tokens"});
  ui::served::StopOnExit stop_served{served};
  const std::string line = ui::served::Program::read_line(served.out, 60s);
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line << ui::served::Program::read_line(served.err, 1s);
  const std::string address = prefix + std::to_string(std::stoi(line.substr(prefix.size())));

  client::RuntimeClient runtime(address + "/", token);
  auto hello = runtime.hello();
  ASSERT_THAT(hello, HasValue());
  ASSERT_TRUE((*hello)["runtime"].is_string()) << hello->dump();
  const std::string runtime_id = (*hello)["runtime"].get<std::string>();
  EXPECT_FALSE(runtime_id.empty());
  auto again = runtime.hello();
  ASSERT_THAT(again, HasValue());
  EXPECT_EQ((*again)["runtime"], runtime_id);

  auto waiting = runtime.call("attention", Json::object());
  ASSERT_THAT(waiting, HasValue());
  EXPECT_TRUE(waiting->is_array()) << waiting->dump();

  // An event published there, by a rename of its chat, arrives here.
  auto events = runtime.events();
  ASSERT_THAT(events, HasValue());
  ASSERT_THAT(runtime.call("rename_session", Json{{"title", "Seen from afar"}}), HasValue());
  auto summary = next_of_kind(*events, "summary");
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT((*summary)["summary"].dump(), ::testing::HasSubstr("Seen from afar"));

  // A task handed to an agent there leaves an item waiting there and only
  // there (its question, or its end).
  const Json& chat = (*hello)["summary"];
  const Json project_ref{{"location", Json{{"runtime", runtime_id},
                                           {"project", chat["project"]["id"]},
                                           {"session", chat["session"]["id"]}}},
                         {"kind", "project"},
                         {"id", ""}};
  auto project_call = [&](std::string_view kind, Json input) {
    return runtime.call("resource", Json{{"ref", project_ref},
                                         {"operation", Json{{"kind", std::string(kind)}, {"input", std::move(input)}}}});
  };
  ASSERT_THAT(project_call("create_agent", Json{{"request_id", "agent-1"},
                                                {"spec", Json{{"name", "counter"}, {"role", "counts words"}}}}),
              HasValue());
  ASSERT_THAT(project_call("submit_task", Json{{"agent", "counter"},
                                               {"request_id", "task-1"},
                                               {"task", Json{{"objective", "Count the words"}}}}),
              HasValue());
  Json listed;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        auto items = runtime.call("attention", Json::object());
        if (!items || !items->is_array() || items->empty()) return false;
        listed = (*items)[0];
        return true;
      },
      60s));
  const std::string item_id = listed.value("id", "");

  // The desktop's own links registry reaches it with the same token: a
  // forwarded attention_open goes there and the item comes back.
  const auto host = desktop_host(dir);
  ASSERT_TRUE(host);
  const auto links = host->engine().links();
  ASSERT_TRUE(links);
  links->add({"Studio", address, token});
  // Its watcher reads what waits there: the item shows here too, placed on
  // Studio.
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        auto all = host->call("attention_all", Json::object(), {}, {});
        if (!all) return false;
        for (const auto& shown : (*all)["items"]) {
          if (shown.value("id", "") == item_id && shown.value("runtime", "") == "Studio") return true;
        }
        return false;
      },
      60s));
  // Its greeting is asked after the first read, then the link answers.
  ASSERT_TRUE(qiv::testing::eventually([&] { return links->status("Studio") == interact::kLinkAnswering; }, 30s));
  EXPECT_EQ(links->runtime_id("Studio"), runtime_id);
  {
    const auto items = links->waiting_items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items[0].place, "Studio \u00B7 " + listed.value("place", ""));
  }
  auto local = host->call("attention_open", Json{{"id", item_id}}, {}, {});
  ASSERT_FALSE(local);  // not waiting here
  auto forwarded = host->call("attention_open", Json{{"runtime", "Studio"}, {"id", item_id}}, {}, {});
  ASSERT_TRUE(forwarded) << forwarded.error();
  Json item = *forwarded;
  item.erase("text");
  EXPECT_EQ(item, listed);

  // Revoked while served: refused from the next call on.
  token_command(there, dir.path(), {"revoke", "desktop"});
  auto refused = runtime.call("attention", Json::object());
  ASSERT_THAT(refused, FailsWith(client::ClientErrorKind::TokenRefused));
  EXPECT_EQ(refused.error().message, "the QIV runtime at " + address + " refused the access token");
  auto signed_out = host->call("attention_open", Json{{"runtime", "Studio"}, {"id", "q-nowhere"}}, {}, {});
  ASSERT_FALSE(signed_out);
  // The person reads what to do, not the transport's words.
  EXPECT_EQ(signed_out.error().message, "Studio signed this computer out: pair again");
  host->close();
}

// A second runtime's own work as this desktop's /waiting shows it: a task
// there that asks before it writes, and one that finished, listed here under
// the link's name, answered, opened and cleared there.
class WaitingOnALinkedRuntime : public ::testing::Test {
 protected:
  // The peer's one model answers its turns in the order they ask. The
  // peer's chat hands "counter" and "tallier" a task each, whose results it
  // posts there (the chat's next step and the tasks' come in any order,
  // alike); then, once all three have had theirs, "writer" asks to write its
  // file and, once allowed, ends.
  static constexpr std::string_view kPeerScript = R"([
    {"content": "I will hand it over.", "tool_calls": [
      {"name": "agents.delegate", "arguments": {"to": "counter", "objective": "Count the words", "wait": false}},
      {"name": "agents.delegate", "arguments": {"to": "tallier", "objective": "Tally the lines", "wait": false}}]},
    {"content": "Counted: three words.\nI counted them one by one."},
    {"content": "Counted: three words.\nI counted them one by one."},
    {"content": "Counted: three words.\nI counted them one by one."},
    {"content": "I will save the notes.", "tool_calls": [{"name": "files.write",
      "arguments": {"path": "notes.md", "text": "# Notes\n"}}]},
    {"content": "Saved notes.md.\nIt holds one heading."}
  ])";

  void SetUp() override {
    token = token_command(dir / "store", dir.path(), {"create", "desktop"});
    ASSERT_THAT(token, ::testing::StartsWith("qiv_"));
    const std::string script = dir.write("peer-script.json", std::string(kPeerScript)).string();
    served.emplace(ui::served::start(dir.path(), "0", {{"QIV_MOCK_SCRIPT", script}, {"QIV_MOCK_DELAY_MS", "0"}},
                                     "mock:demo", {"--tokens"}));
    stop_served.emplace(*served);
    const std::string line = ui::served::Program::read_line(served->out, 60s);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line << ui::served::Program::read_line(served->err, 1s);
    address = prefix + std::to_string(std::stoi(line.substr(prefix.size())));
    peer.emplace(address, token);
    auto hello = peer->hello();
    ASSERT_THAT(hello, HasValue());
    const Json& chat = (*hello)["summary"];
    project_ref = Json{{"location", Json{{"runtime", (*hello)["runtime"]},
                                         {"project", chat["project"]["id"]},
                                         {"session", chat["session"]["id"]}}},
                       {"kind", "project"},
                       {"id", ""}};
  }
  void TearDown() override {
    if (host) host->close();
    stop_served.reset();
  }

  ::testing::AssertionResult project_call(std::string_view kind, Json input) {
    auto answer = peer->call("resource", Json{{"ref", project_ref},
                                              {"operation", Json{{"kind", std::string(kind)}, {"input", std::move(input)}}}});
    if (!answer) return ::testing::AssertionFailure() << answer.error().message;
    return ::testing::AssertionSuccess();
  }
  // The peer's own attention list.
  std::vector<Json> there() {
    auto items = peer->call("attention", Json::object());
    return items && items->is_array() ? items->get<std::vector<Json>>() : std::vector<Json>{};
  }
  std::optional<Json> there_of_kind(std::string_view kind) {
    for (const Json& item : there()) {
      if (item.value("kind", "") == kind) return item;
    }
    return std::nullopt;
  }
  Json command(const std::string& line, const ui::CallStamp& stamp = {}) {
    auto reply = host->call("command", Json{{"line", line}}, stamp, {});
    EXPECT_TRUE(reply) << line << ": " << reply.error();
    return reply ? (*reply)["report"] : Json();
  }
  // The rows of /waiting as "line | place".
  std::vector<std::string> rows(const Json& report) {
    std::vector<std::string> out;
    for (const Json& block : report["blocks"]) {
      if (block.value("type", "") != "table") continue;
      for (const Json& row : block["rows"]) {
        out.push_back(row["cells"][1].value("text", "") + " | " + row["cells"][2].value("text", ""));
      }
    }
    return out;
  }
  std::vector<std::string> texts(const Json& report) {
    std::vector<std::string> out;
    for (const Json& block : report["blocks"]) {
      if (block.value("type", "") == "text") out.push_back(block.value("text", ""));
    }
    return out;
  }

  qiv::testing::TempDir dir;
  std::string token;
  std::string address;
  std::optional<ui::served::Program> served;
  std::optional<ui::served::StopOnExit> stop_served;
  std::optional<client::RuntimeClient> peer;
  Json project_ref;
  std::shared_ptr<ui::Host> host;
};

TEST_F(WaitingOnALinkedRuntime, ItsQuestionWaitsThereAndItsResultsAreOpenedAndClearedFromHere) {
  ASSERT_TRUE(peer);
  for (const char* agent : {"counter", "tallier", "writer"}) {
    ASSERT_TRUE(project_call("create_agent", Json{{"request_id", std::string("agent-") + agent},
                                                  {"spec", Json{{"name", agent}, {"role", "helps"}}}}));
  }
  ASSERT_THAT(peer->call("send", Json{{"text", "Ask counter and tallier."}}), HasValue());
  ASSERT_TRUE(qiv::testing::eventually([&] { return there().size() == 2; }, 60s)) << Json(there()).dump();
  // The tasks can end before the chat's own next step has asked: the
  // writer's turn is begun only after it, or it could take the chat's answer.
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        auto turns = peer->call("transcript", Json::object());
        return turns && turns->is_array() && turns->size() == 1 &&
               (*turns)[0].value("answer", "") == "Counted: three words.\nI counted them one by one.";
      },
      60s))
      << peer->call("transcript", Json::object()).value_or(Json()).dump();
  ASSERT_TRUE(project_call("submit_task", Json{{"agent", "writer"},
                                               {"request_id", "task-w"},
                                               {"task", Json{{"objective", "Save the notes"}}}}));
  ASSERT_TRUE(qiv::testing::eventually([&] { return there_of_kind("question").has_value(); }, 60s)) << Json(there()).dump();
  // The peer's own list, in the waiting list's order: the question, then
  // the two results, newest first.
  const std::vector<Json> waiting = there();
  ASSERT_EQ(waiting.size(), 3u);
  ASSERT_EQ(waiting[0].value("kind", ""), "question");

  host = desktop_host(dir);
  ASSERT_TRUE(host);
  const auto links = host->engine().links();
  ASSERT_TRUE(links);
  links->add({"Studio", address, token});

  // All three show here, placed on Studio.
  std::vector<std::string> listed;
  std::vector<std::string> places;
  for (const Json& item : waiting) {
    places.push_back("Studio \u00B7 " + item.value("place", ""));
    listed.push_back(item.value("line", "") + " | " + places.back());
  }
  ASSERT_TRUE(qiv::testing::eventually([&] { return rows(command("/waiting")) == listed; }, 30s))
      << command("/waiting").dump();
  auto all = host->call("attention_all", Json::object(), {}, {});
  ASSERT_TRUE(all) << all.error();
  std::vector<std::string> shown;
  for (const Json& item : (*all)["items"]) {
    if (item.value("runtime", "") == "Studio") shown.push_back(item.value("place", ""));
  }
  EXPECT_EQ(shown, places);

  // The question is the person's: a command that did not come from the
  // person has no answer carried there, and the person's own answer is
  // Studio's to take, which refuses it in its own words, for what it is and
  // what would answer it: the link reaches Studio with a saved token, not as
  // a computer paired there. It stays waiting.
  EXPECT_EQ(texts(command("/waiting 1 once")),
            std::vector<std::string>{"/waiting: approvals of chats started here are answered only from this "
                                     "computer's window or a signed-in page"});
  ui::CallStamp persons;
  persons.person = true;
  EXPECT_EQ(texts(command("/waiting 1 once", persons)),
            std::vector<std::string>{"/waiting: Studio: an agent task's question is answered only on the computer the "
                                     "task runs on, or from a computer that linked it with an \"Another computer\" "
                                     "code made there"});
  // The page's button says the same.
  const auto answered = host->call(
      "attention_answer", Json{{"runtime", "Studio"}, {"id", waiting[0]["id"]}, {"decision", "allow_once"}}, persons, {});
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().full_text(),
            "Studio: an agent task's question is answered only on the computer the task runs on, or from a computer "
            "that linked it with an \"Another computer\" code made there");
  ASSERT_TRUE(there_of_kind("question")) << Json(there()).dump();

  // Opening a result reads it there, which clears it there.
  const Json report = command("/waiting 2");
  EXPECT_EQ(report.value("title", ""), waiting[1].value("title", ""));
  EXPECT_EQ(report["blocks"][0]["fields"][0]["value"], places[1]);
  EXPECT_EQ(texts(report).back(), "It is on Studio.");
  ASSERT_TRUE(qiv::testing::eventually([&] { return there().size() == 2; }, 30s)) << Json(there()).dump();
  EXPECT_EQ(there()[0]["id"], waiting[0]["id"]);
  EXPECT_EQ(there()[1]["id"], waiting[2]["id"]);

  // Once the link has read that, clearing here clears the last result there;
  // the question still waits for its answer.
  ASSERT_TRUE(qiv::testing::eventually(
      [&] { return rows(command("/waiting")) == std::vector{listed[0], listed[2]}; }, 30s))
      << command("/waiting").dump();
  EXPECT_EQ(texts(command("/waiting clear")).front(), "1 item");
  ASSERT_TRUE(qiv::testing::eventually([&] { return there().size() == 1; }, 30s)) << Json(there()).dump();
  EXPECT_EQ(there()[0]["id"], waiting[0]["id"]);
}

}  // namespace
}  // namespace qiv::app
