// The computer rows and `places` through the host's dispatcher, on a host
// with a computers list: pairing answers the name and announces it, the ssh
// form, the Terminal a set-up left, the removal's event, the configuration's
// hosts, and the places of the links.
#include "qiv/ui/places/computers/computer_calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "qiv/testing/expected.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"
#include "qiv/ui/notify/push_test_support.hpp"
#include "qiv/ui/places/computers/computers.hpp"

namespace qiv::ui {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

// Drives the rows through Host::call and keeps the host's list and links at hand, so that a test
// can prepare state no call would create. Fields that feed the options, such as ssh_config, must
// be set before open(), which copies them.
class ComputerCalls : public ::testing::Test, protected testing::ChatFixture {
 protected:
  // Passing false skips setting the factory but does not clear one set earlier, so a test that
  // needs both kinds of host opens the one without computers first.
  void open(bool with_computers = true) {
    if (with_computers) {
      // Runs with the host already made, because the list needs its store, links and event hub. No
      // ssh half is put in the options, so every ssh set-up is refused in these tests.
      computers = [this](const std::shared_ptr<Host>& host) {
        ComputersOptions options;
        options.secrets = secrets;
        options.reach_folder = dir / "reach";
        options.ssh_config = ssh_config;
        links = host->engine().links();
        list = Computers::open(std::move(options), host->store_handle(), links, host->event_hub_handle());
        return list;
      };
    }
    host = open_host();
  }
  // Folds success and failure into one string, "ok " with the JSON or "error " with the full text,
  // so a single comparison checks both which it was and what it said.
  std::string outcome(const std::string& method, Json params = Json::object()) {
    auto answer = host->call(method, std::move(params), {}, {});
    return answer ? "ok " + print_json(*answer) : "error " + answer.error().full_text();
  }
  // The kinds and bodies of the events published since the host opened.
  std::vector<Json> events_of_kind(std::string_view kind) {
    std::vector<Json> found;
    // Starts from 0 to cover everything published so far; if the hub gives no events, the result
    // is empty rather than a failure.
    for (const auto& event : host->event_hub().events_after(0).value_or(std::vector<HostEvent>{})) {
      if (event->value("kind", "") == kind) found.push_back(*event);
    }
    return found;
  }

  std::shared_ptr<interact::Links> links;  // the engine's, once a host with computers opened
  std::shared_ptr<testing::TableSecrets> secrets = std::make_shared<testing::TableSecrets>();
  std::optional<std::filesystem::path> ssh_config;
  std::shared_ptr<Computers> list;
  std::shared_ptr<Host> host;
};

TEST_F(ComputerCalls, PlacesWithoutComputersAndWithTheLinksStates) {
  open(false);
  EXPECT_EQ(outcome("places"), R"(ok {"here":"This computer","places":[],"can_add":false})");
  // The first host is closed before the fixture opens its second one.
  host->close();
  open();
  // Added straight to the registry with no record in the store: `places` reads the registry and
  // shows it, `computers` reads the records and does not.
  links->add({"Studio", "https://studio", "t"});
  EXPECT_EQ(outcome("places"),
            R"(ok {"here":"This computer","places":[{"name":"Studio","state":"starting","project_terminal":false}],)"
            R"("can_add":true})");
  EXPECT_EQ(outcome("computers"),
            R"(ok {"can_add":true,"computers":[]})") << "a link that is no saved computer is not listed";
}

TEST_F(ComputerCalls, PairingAnswersTheNameAndAnnouncesIt) {
  FakeHttpServer server;
  // The session cookie in this reply is what the pairing has to work with; the body is an empty
  // object.
  server.on("POST", "/session", [](const RecordedRequest&) {
    return Reply::whole(200, "{}", {{"Set-Cookie", "qiv-session-9=qivs_abc; Path=/"}});
  });
  open();
  const std::string target = server.url("/");
  // The expected name is the host of the address alone, without scheme, port or path.
  EXPECT_EQ(outcome("computer_add", {{"target", target}, {"code", "42"}}), R"(ok {"name":"127.0.0.1"})");
  const auto announced = events_of_kind("computer_setup");
  ASSERT_EQ(announced.size(), 1u);
  Json event = announced[0];
  // The sequence number is dropped so that the other fields can be compared exactly, which would
  // also reveal an unexpected extra one.
  event.erase("seq");
  EXPECT_EQ(event, Json({{"kind", "computer_setup"}, {"target", target}, {"done", true}, {"name", "127.0.0.1"}}));
  const std::string listed = outcome("computers");
  EXPECT_THAT(listed, ::testing::HasSubstr(R"("name":"127.0.0.1")"));
  EXPECT_THAT(listed, ::testing::HasSubstr(R"("address":true)"));

  EXPECT_EQ(outcome("computer_add", {{"target", "http://box.lan"}, {"code", "42"}}),
            "error The address must start with https:// (the code and the session travel over it)");
  // Anything that does not begin with the four bytes "http" is an ssh target.
  for (const char* ssh : {"htt", "HTTP://box.lan", "me@box"}) {
    EXPECT_EQ(outcome("computer_add", {{"target", ssh}}), "error setting a computer up over ssh is not built in this app")
        << ssh;
  }
}

TEST_F(ComputerCalls, ATerminalRunsTheCommandASetUpLeft) {
  open();
  EXPECT_EQ(outcome("computer_terminal", {{"target", "me@box"}}), "error nothing to answer for me@box");
  // A missing target reads as empty text, hence the error that ends in a space.
  EXPECT_EQ(outcome("computer_terminal"), "error nothing to answer for ");
  // Put into the list directly, in place of a set-up that would have left it. The same target
  // failed just above, so the kept command alone makes the difference.
  list->terminal_keep("me@box", {"/bin/sh", "-c", "echo answered"});
  // Zero rows and no columns at all must still open a terminal.
  auto opened = host->call("computer_terminal", Json{{"target", "me@box"}, {"rows", 0}}, {}, {});
  ASSERT_TRUE(opened) << opened.error().full_text();
  EXPECT_EQ((*opened)["ref"]["kind"], "terminal");
  EXPECT_EQ((*opened)["ref"]["location"]["session"], "first") << "the current chat's";
  EXPECT_EQ((*opened)["ref"]["id"], (*opened)["session"]);
  EXPECT_FALSE((*opened)["ref"].contains("authority"));
}

TEST_F(ComputerCalls, ARemovalAnnouncesTheLinksChangeAndAnUnknownNameChangesNothing) {
  open();
  ASSERT_TRUE(list->add_by_address("box", "https://box", "qivs_1"));
  EXPECT_EQ(outcome("computer_remove", {{"name", "nobox"}}), "error nobox is not added here");
  // Covers the addition as well as the failed removal: neither published an attention event, so
  // the one counted below comes from the successful removal.
  EXPECT_TRUE(events_of_kind("attention").empty());
  EXPECT_EQ(outcome("computer_remove", {{"name", "box"}, {"here_only", "yes"}}), "ok {}")
      << "a flag that is not true is false: no keys were sent, so nothing is contacted";
  EXPECT_EQ(outcome("computers"), R"(ok {"can_add":true,"computers":[]})");
  const auto attention = events_of_kind("attention");
  ASSERT_EQ(attention.size(), 1u);
  EXPECT_EQ(attention[0]["linked"], true);
}

// A computer the call names and that is not there is told apart from a
// refusal by its kind; the words are the ones the tests above read.
TEST_F(ComputerCalls, AComputerNotAddedIsNotFoundAndABadAddressRefused) {
  open();
  const std::tuple<std::string_view, Json, UiErrorKind> cases[] = {
      {"computer_remove", Json{{"name", "nobox"}}, UiErrorKind::NotFound},
      {"computer_add", Json{{"target", "http://box.lan"}, {"code", "42"}}, UiErrorKind::Refused},
      {"computer_add", Json{{"target", "http box"}, {"code", "42"}}, UiErrorKind::Refused},
      {"computer_add", Json{{"target", "me@box"}}, UiErrorKind::Refused},
  };
  for (const auto& [method, params, kind] : cases) {
    EXPECT_THAT(host->call(method, params, {}, {}), qiv::testing::FailsWith(kind)) << method << " " << print_json(params);
  }
}

TEST_F(ComputerCalls, TheHostsOfTheListsOwnSshConfiguration) {
  // Written before open(), since the path is copied into the options while the host opens. The
  // alias, user and host name differ, so a mix-up between the fields would show.
  ssh_config = dir.write("ssh_config", "Host alpha\n  HostName 10.0.0.7\n  User ann\n");
  open();
  EXPECT_EQ(outcome("computer_hosts"), R"(ok [{"name":"alpha","user":"ann","hostname":"10.0.0.7"}])");
}

}  // namespace
}  // namespace qiv::ui
