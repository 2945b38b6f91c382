// A whole General turn with a connected Google account: the runtime built
// with the account store offers the calendar and mail tools, the mock model
// lists the week's events from a loopback stand-in for Google and reads
// them back, and a mail to a bare name is refused before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>

#include "qiv/connect/connections/store.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/general_turn_test_support.hpp"
#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/testing/fake_http_server.hpp"

namespace qiv::interact {
namespace {

using qiv::testing::RecordedRequest;

// Runs scripted turns against a loopback server that stands in for the token, calendar and mail
// addresses. Each test registers its routes, calls `open_accounts` to build the secret and
// connection stores on that server, then calls `run`, which wraps a fresh engine and runtime
// around the shared `accounts` and returns the mock. The tests then compare two logs: the mock's
// requests show which tools were offered and what results came back, and the server's requests
// show what really went out.
model::ModelReply connection_turn_reply(std::string text, std::vector<model::ToolCall> calls = {}) {
  return model::ModelReply{.text = std::move(text), .tool_calls = std::move(calls), .usage = {}};
}

class ConnectionTurn : public testing::ConversationFixture {
 protected:
  void open_accounts(bool connected) {
    // The bare origin, with no path, is what the sign-in addresses are built on, which is why the
    // tests answer POST /token at the server's root.
    auto origin = connect::GoogleAddresses::with_endpoint_origin(server.url(""));
    ASSERT_TRUE(origin);
    secrets = connect::SecretStore::open(dir_ / "secrets", env).value();
    // The client as the desktop reads it from QIV_GOOGLE_CLIENT_ID.
    auto catalog = connect::Catalog::builtin(*origin);
    // Set before the catalog is moved into the store below; `at(0)` throws if the catalog has no
    // provider.
    catalog.providers.at(0).oauth.client_id = "cid";
    accounts = connect::ConnectionStore::open(dir_ / "home", std::move(catalog), secrets);
    // Each service gets its own path prefix on the one server: the calendar base plus
    // /calendars/primary/events gives the /calendar/v3/calendars/primary/events route the tests
    // register.
    accounts->set_base_address("google.calendar", server.url("/calendar/v3"));
    accounts->set_base_address("google.mail", server.url("/gmail/v1"));
    if (connected) connect_account();
  }

  // What the person's sign-in leaves: the account and its refresh token.
  void connect_account() {
    accounts->account_put({.id = "google:1",
                           .provider = "google",
                           .name = "p@example.com",
                           .scopes = {"https://www.googleapis.com/auth/gmail.send",
                                      "https://www.googleapis.com/auth/calendar.events"},
                           .connected_at = 1});
    // The key is "account:" followed by the account's id, here "google:1"; if the two stop
    // matching, the token is not found for this account.
    EXPECT_TRUE(secrets->put("account:google:1", "refresh-1"));
  }

  // Needs `open_accounts` first, since the builder takes `accounts`. It checks only that the turn
  // succeeded; callers judge the rest from the returned mock, whose request count should equal the
  // number of replies they scripted.
  std::shared_ptr<model::MockClient> run(std::vector<model::ModelReply> replies, std::string_view ask,
                                         bool changes_without_asking = false,
                                         std::shared_ptr<runtime::Approvals> approvals = nullptr) {
    auto mock = std::make_shared<model::MockClient>(model::MockSetup{.replies = std::move(replies),
                                                                     .context_window = std::nullopt,
                                                                     .keeps_conversation = false,
                                                                     .delay = {},
                                                                     .clock = system_clock()});
    conversation_.models = runtime::ModelPair{mock, mock};
    auto engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
    sdk::QivBuilder builder(env);
    // The runtime gets the same store the fixture holds, so an account added during the turn is
    // visible to it.
    builder.engine(engine).provider(mock).connection_store(accounts).changes_without_asking(changes_without_asking);
    auto built = std::move(builder).build();
    EXPECT_TRUE(built) << built.error().text();
    auto runtime = std::make_shared<const sdk::QivRuntime>(std::move(*built));
    auto deps = interact::testing::runtime_turn_deps(engine, runtime, store_, env);
    deps.approvals = std::move(approvals);
    auto control = TurnControl::make();
    auto r = run_general_turn(std::string(ask), conversation_, *control, deps);
    EXPECT_TRUE(r.outcome) << r.outcome.error().text();
    return mock;
  }

  // Covers message contents only; the system text and the tool list are not included.
  static std::string messages_of(const model::MockClient::Request& request) {
    std::string out;
    for (const auto& m : request.messages) out += m.content + "\n";
    return out;
  }
  // Offered as a tool of its own, or named among the actions the turn lists.
  static bool offers(const model::MockClient::Request& request, std::string_view name) {
    // The text search after this loop makes a true result broad, as a mere mention counts. A false
    // result is the strict one: the name is in no tool name, nor in the system text or the
    // messages.
    for (const auto& tool : request.tools) {
      if (tool.name == name) return true;
    }
    return request.system.find(name) != std::string::npos || messages_of(request).find(name) != std::string::npos;
  }

  // Declared before `accounts`, so it is destroyed after it and the store never outlives the
  // server it points to.
  qiv::testing::FakeHttpServer server;
  model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  connect::SharedConnections accounts;
  std::shared_ptr<connect::SecretStore> secrets;
};

TEST_F(ConnectionTurn, TheModelListsTheWeekFromTheConnectedCalendar) {
  // Whatever refresh token is sent, the answer is "at-1", which the calendar request must then
  // carry as its bearer token.
  server.on("POST", "/token", [](const RecordedRequest&) {
    return qiv::testing::Reply::whole(200, R"({"access_token":"at-1","expires_in":3600})", {{"Content-Type", "application/json"}});
  });
  server.on("GET", "/calendar/v3/calendars/primary/events", [](const RecordedRequest&) {
    return qiv::testing::Reply::whole(200,
                        R"({"items":[{"id":"e1","summary":"Dentist","start":{"dateTime":"2026-10-05T15:00:00-03:00"},)"
                        R"("end":{"dateTime":"2026-10-05T16:00:00-03:00"},"location":"Main St"}]})",
                        {{"Content-Type", "application/json"}});
  });
  open_accounts(true);
  // The call passes no arguments, so the range of days is the tool's own choice.
  auto mock = run({connection_turn_reply("", {model::ToolCall{"c1", "calendar.events", Json::object()}}), connection_turn_reply("One: the dentist.")},
                  "What is on my calendar this week?");
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(offers(requests[0], "calendar.events"));
  const auto after = messages_of(requests[1]);
  // The match stops before the dates, so it holds whatever range the tool asked for.
  EXPECT_NE(after.find("1 event(s) from "), std::string::npos) << after;
  EXPECT_NE(after.find("- 2026-10-05T15:00:00-03:00 to 2026-10-05T16:00:00-03:00: Dentist (Main St)"),
            std::string::npos)
      << after;
  // The flag is needed because the loop alone would pass if the calendar had never been asked.
  bool listed = false;
  for (const auto& request : server.requests()) {
    if (request.path() == "/calendar/v3/calendars/primary/events") {
      listed = true;
      EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer at-1");
    }
  }
  EXPECT_TRUE(listed);
}

TEST_F(ConnectionTurn, ACalendarConnectedWhileTheTurnRunsServesTheSameTurn) {
  server.on("POST", "/token", [](const RecordedRequest&) {
    return qiv::testing::Reply::whole(200, R"({"access_token":"at-1","expires_in":3600})", {{"Content-Type", "application/json"}});
  });
  server.on("GET", "/calendar/v3/calendars/primary/events", [](const RecordedRequest&) {
    // This event has no location, so its expected line ends at the title, with no parentheses.
    return qiv::testing::Reply::whole(200, R"({"items":[{"id":"e1","summary":"Dentist","start":{"dateTime":"2026-10-05T15:00:00-03:00"},)"
                                           R"("end":{"dateTime":"2026-10-05T16:00:00-03:00"}}]})",
                                      {{"Content-Type", "application/json"}});
  });
  open_accounts(false);
  // Asked whether to connect the calendar, the person signs in and allows it.
  auto asker = std::make_shared<runtime::testing::ScriptedAsker>(
      std::vector<runtime::ApprovalDecision>{runtime::ApprovalDecision::allow_once});
  // Runs while the question is waiting, before the answer is given, so the account already exists
  // when the approval reaches the tool.
  asker->before_answer = [this] { connect_account(); };
  auto mock = run({connection_turn_reply("", {model::ToolCall{"c1", "acquire_capability", Json{{"need", "calendar"}}}}),
                   connection_turn_reply("", {model::ToolCall{"c2", "calendar.events", Json::object()}}),
                   connection_turn_reply("One: the dentist.")},
                  "What is on my calendar this week?", false, std::make_shared<runtime::Approvals>(asker));
  // One question in the whole turn: reading the calendar afterwards raises none.
  ASSERT_EQ(asker->asked(), 1U);
  EXPECT_EQ(asker->requests[0].action, "acquire_capability");
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 3U);
  // Looks at the tool list alone, unlike `offers`, because the name may appear in the turn's text
  // before the tool can be called. The change from the first request to the second is what this
  // test is about.
  const auto tool_offered = [](const model::MockClient::Request& request) {
    return std::ranges::any_of(request.tools, [](const model::ToolDef& tool) { return tool.name == "calendar.events"; });
  };
  EXPECT_FALSE(tool_offered(requests[0]));
  EXPECT_TRUE(tool_offered(requests[1]));
  EXPECT_NE(messages_of(requests[1]).find("Calendar is connected (p@example.com)."), std::string::npos);
  const auto after = messages_of(requests[2]);
  EXPECT_EQ(after.find("unknown tool"), std::string::npos) << after;
  EXPECT_NE(after.find("- 2026-10-05T15:00:00-03:00 to 2026-10-05T16:00:00-03:00: Dentist"), std::string::npos)
      << after;
  // Shows that the event came from the server during this turn, not just from text in the
  // messages.
  EXPECT_TRUE(std::ranges::any_of(server.requests(), [](const RecordedRequest& request) {
    return request.path() == "/calendar/v3/calendars/primary/events";
  }));
}

TEST_F(ConnectionTurn, AMailToABareNameIsRefusedAndNothingIsSent) {
  server.on("POST", "/token", [](const RecordedRequest&) {
    return qiv::testing::Reply::whole(200, R"({"access_token":"at-1"})", {{"Content-Type", "application/json"}});
  });
  // The account is connected, so a refusal here cannot come from a missing account.
  open_accounts(true);
  // Passing true lets changes run without a question, so the address check is what stops the mail.
  auto mock = run({connection_turn_reply("", {model::ToolCall{"c1", "mail.send", Json{{"to", "bob"}, {"subject", "Hi"}, {"body", "x"}}}}),
                   connection_turn_reply("I need Bob's address.")},
                  "Email bob that I am late.", true);
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_TRUE(offers(requests[0], "mail.send"));
  const auto after = messages_of(requests[1]);
  // The refusal comes back to the model as a message and the turn goes on, which leaves room for
  // the second reply.
  EXPECT_NE(after.find("invalid input for `mail.send`: `bob` is not an email address"), std::string::npos) << after;
  // Only the send path is ruled out; a token request would be allowed.
  for (const auto& request : server.requests()) EXPECT_NE(request.path(), "/gmail/v1/users/me/messages/send");
}

TEST_F(ConnectionTurn, WithoutAnAccountNeitherToolIsOffered) {
  open_accounts(false);
  auto mock = run({connection_turn_reply("Nothing to look at.")}, "What is on my calendar this week?");
  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 1U);
  // `offers` also searches the text, so these two checks prove the model is not even told of the
  // tools.
  EXPECT_FALSE(offers(requests[0], "calendar.events"));
  EXPECT_FALSE(offers(requests[0], "mail.send"));
  // With no account, not even a token is asked for.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qiv::interact
