// The sign-in approval of an agent's acquire_capability, on a scripted inner
// approver and a browser stand-in that returns to the loopback receiver, with
// a loopback stand-in for Google's token endpoint.
#include "qiv/interact/interaction/capabilities.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/testing/fake_google/fake_google.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/pairing_tokens.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact {
namespace {

using namespace std::chrono_literals;
using runtime::ApprovalDecision;
using runtime::ApprovalRequest;

const std::string kMailScope = "https://www.googleapis.com/auth/gmail.send";
const std::string kCalendarScope = "https://www.googleapis.com/auth/calendar.events";

// A query parameter of an address, still form-encoded.
std::string query_value(std::string_view url, std::string_view key) {
  // The separator before the key is part of the search, so "state" is not found inside a longer
  // key such as "xstate=". `at` then points at the separator, hence the extra 1: in
  // "?state=ab&x=1" it goes from 0 to 7 and the value is "ab". Without a later "&", substr stops
  // at the end of the address.
  const std::string marker = std::string(key) + "=";
  auto at = url.find("?" + marker);
  if (at == std::string_view::npos) at = url.find("&" + marker);
  if (at == std::string_view::npos) return {};
  at += marker.size() + 1;
  return std::string(url.substr(at, url.find('&', at) - at));
}

std::uint16_t redirect_port(std::string_view url) {
  const std::string uri = query_value(url, "redirect_uri");  // http%3A%2F%2F127.0.0.1%3A<port>%2F
  const auto at = uri.rfind("%3A") + 3;
  return static_cast<std::uint16_t>(std::stoi(uri.substr(at, uri.find("%2F", at) - at)));
}

// Whether anything still listens on the loopback port.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Only a listener completes the connection. The probe sends nothing and is closed at once, so a
  // waiting receiver sees a connection without a request.
  const bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// The browser: opening the sign-in page comes back to the receiver with a
// code and the page's state, unless it only records the address.
class Browser final : public LinkOpener {
 public:
  bool returns = true;
  // Independent of `returns`: with `opens` false the visit still happens, as when the person opens
  // the page by hand.
  bool opens = true;
  std::vector<std::string> opened;
  // Atomic because the stop test polls it from another thread. It is raised after the address is
  // stored, so a reader that sees 1 can read opened[0].
  std::atomic<int> count{0};
  std::expected<void, std::string> open(std::string_view link) override {
    opened.emplace_back(link);
    ++count;
    if (returns) {
      // The visit runs on its own thread, so open() returns while the exchange still waits for its
      // answer. Port and state are taken from `link` before the thread starts, since the view may
      // not outlive the call.
      visit = std::async(std::launch::async, [port = redirect_port(link), state = query_value(link, "state")] {
        qiv::testing::loopback_exchange("GET", fmt::format("http://127.0.0.1:{}/?code=c0de&state={}", port, state));
      });
    }
    if (!opens) return std::unexpected(std::string("no browser"));
    return {};
  }
  std::future<void> visit;
};

// The person: answers what it is told and keeps what it was asked.
class Person final : public runtime::ApprovalAsker {
 public:
  // A yes broader than the approver should pass on: the sign-in tests expect allow_once back, so
  // handing this answer through unchanged would fail them. Empty stands for a question withdrawn
  // without an answer.
  std::optional<ApprovalDecision> answer = ApprovalDecision::allow_always;
  std::vector<ApprovalRequest> asked;
  std::optional<ApprovalDecision> ask_person(const ApprovalRequest& request, std::stop_token) override {
    asked.push_back(request);
    return answer;
  }
};

// Only the input varies. The fixed summary and preview let a test tell a request passed on as it
// came from one reworded into the sign-in question.
ApprovalRequest acquire(Json input) {
  ApprovalRequest request;
  request.action = "acquire_capability";
  request.summary = "acquire a new capability";
  request.preview = "acquire_capability(mail)";
  request.class_ = "acquire_capability:mail";
  request.input = std::move(input);
  return request;
}

class SignInApproval : public ::testing::Test {
 protected:
  // The catalogue's Google addresses are moved to the local server, so the code exchange reaches
  // the reply set by grant(). Mail is granted unless a test says otherwise.
  void SetUp() override {
    store = connect::ConnectionStore::open(
        dir.path(), connect::Catalog::builtin(connect::GoogleAddresses::with_endpoint_origin(google.url("")).value()),
        connect::SecretStore::open(dir.path(), env).value());
    grant(kMailScope);
  }
  // What the token endpoint grants next.
  void grant(const std::string& scope) {
    // The reply does not depend on what the sign-in page asked for, which lets a test grant less
    // than was requested. The email inside the id_token becomes the account's name.
    const Json body{{"access_token", "at"},
                    {"expires_in", 3599},
                    {"refresh_token", "rt"},
                    {"scope", "openid email " + scope},
                    {"id_token", "eyJhbGciOiJSUzI1NiJ9." +
                                     qiv::testing::base64url_encode(R"({"sub":"7","email":"p@example.com"})") + ".c2ln"}};
    // The text is captured by value because the handler runs long after `body` is gone.
    google.on("POST", "/token", [text = body.dump()](const auto&) {
      return qiv::testing::Reply::whole(200, text, {{"Content-Type", "application/json"}});
    });
  }
  // Each call builds a new approver, so only the store, person and browser carry over between
  // decisions. Collecting the visit joins its thread before the test looks at results, and leaves
  // the future invalid so that a later call without a visit does not wait on it.
  std::optional<ApprovalDecision> decide(const ApprovalRequest& request, std::stop_token stop = {}) {
    CapabilitySignInApprover approver(person, store, browser, env);
    auto decided = approver.ask_person(request, std::move(stop));
    if (browser->visit.valid()) browser->visit.get();
    return decided;
  }

  // Declared first and so destroyed last, after the store that was opened on its path.
  qiv::testing::TempDir dir;
  qiv::testing::FakeHttpServer google;
  model::MapEnvironment env{{"QIV_GOOGLE_CLIENT_ID", "cid"}};
  connect::SharedConnections store;
  std::shared_ptr<Person> person = std::make_shared<Person>();
  std::shared_ptr<Browser> browser = std::make_shared<Browser>();
};

// Each request misses one condition: another action, a different letter case, a capability without
// an account, an unknown need, a need that is not text, and none. allow_session must come back as
// given, whereas a completed sign-in would give allow_once.
TEST_F(SignInApproval, WhatIsNotAnAccountCapabilityGoesToTheNextApproverAsItCame) {
  ApprovalRequest write;
  write.action = "files.write";
  write.input = Json{{"need", "mail"}};
  ApprovalRequest cased = acquire(Json{{"need", "mail"}});
  cased.action = "Acquire_capability";
  for (const auto& request : {write, cased, acquire(Json{{"need", "web"}}), acquire(Json{{"need", "a spreadsheet"}}),
                              acquire(Json{{"need", 5}}), acquire(Json::object())}) {
    person->asked.clear();
    person->answer = ApprovalDecision::allow_session;
    EXPECT_EQ(decide(request), ApprovalDecision::allow_session) << request.input.dump();
    ASSERT_EQ(person->asked.size(), 1u);
    EXPECT_EQ(person->asked[0].summary, request.summary);
    EXPECT_EQ(person->asked[0].preview, request.preview);
  }
  EXPECT_TRUE(browser->opened.empty());
}

TEST_F(SignInApproval, AServedCapabilityIsAllowedWithoutAskingAndADeclineOpensNothing) {
  // The account holds the calendar scope alone, so one store shows both paths: calendar is served
  // already, while mail still needs the question.
  store->account_put({.id = "google:7", .provider = "google", .name = "p@example.com",
                      .scopes = {kCalendarScope}, .connected_at = 1});
  EXPECT_EQ(decide(acquire(Json{{"need", "calendar"}})), ApprovalDecision::allow_once);
  EXPECT_TRUE(person->asked.empty());

  const qiv::testing::LogCapture log;
  person->answer = ApprovalDecision::deny;
  EXPECT_EQ(decide(acquire(Json{{"need", "mail"}})), ApprovalDecision::deny);
  ASSERT_EQ(person->asked.size(), 1u);
  EXPECT_EQ(person->asked[0].summary,
            "Connect Google so QIV can send email from your account. You sign in on Google's own page.");
  EXPECT_EQ(person->asked[0].preview, "Connect Mail");
  EXPECT_EQ(person->asked[0].class_, "acquire_capability:mail");
  EXPECT_TRUE(browser->opened.empty());
  // Declining is an ordinary answer, so it leaves no log line from this module.
  EXPECT_EQ(log.text().find("qiv_interact"), std::string::npos);
}

TEST_F(SignInApproval, ConsentRunsTheSignInAndAllowsOnceWhenTheAccountServesIt) {
  const qiv::testing::LogCapture log;
  browser->opens = false;  // the page is opened by hand: only a warning
  // The need is a phrase here, not the id "mail", and must still lead to the Mail capability.
  EXPECT_EQ(decide(acquire(Json{{"need", "send an email"}})), ApprovalDecision::allow_once);
  ASSERT_EQ(browser->opened.size(), 1u);
  ASSERT_EQ(store->accounts().size(), 1u);
  EXPECT_EQ(store->accounts()[0].name, "p@example.com");
  // The whole address has to be in the log, because it is what the person opens by hand.
  EXPECT_NE(log.text().find("open this page to connect Mail: " + browser->opened[0]), std::string::npos) << log.text();
}

TEST_F(SignInApproval, ASignInThatServesNothingDenies) {
  const qiv::testing::LogCapture log;
  // The sign-in itself succeeds and the account is saved, but its scopes lack the calendar. The
  // decision follows what the account serves, not whether the sign-in finished.
  grant(kMailScope);  // the calendar box left unticked at consent
  EXPECT_EQ(decide(acquire(Json{{"need", "calendar"}})), ApprovalDecision::deny);
  EXPECT_EQ(store->accounts().size(), 1u) << "the account itself is connected";
  EXPECT_NE(log.text().find("Calendar not connected: the account did not grant " + kCalendarScope), std::string::npos)
      << log.text();
}

TEST_F(SignInApproval, FailuresDenyWithTheirWarning) {
  const qiv::testing::LogCapture log;
  // Without a client id the sign-in fails before there is an address to open. The approver is
  // built directly because decide() uses the fixture's environment.
  model::MapEnvironment no_client;
  CapabilitySignInApprover without(person, store, browser, no_client);
  EXPECT_EQ(without.ask_person(acquire(Json{{"need", "mail"}}), {}), ApprovalDecision::deny);
  EXPECT_TRUE(browser->opened.empty());
  EXPECT_NE(log.text().find("Mail not connected: this build of QIV has no sign-in for Google"), std::string::npos);

  // Here the failure comes later: the browser has returned with a code, and the token endpoint
  // refuses it. No account may be left behind.
  google.on("POST", "/token", [](const auto&) {
    return qiv::testing::Reply::whole(400, R"({"error":"invalid_grant","error_description":"Bad code"})",
                                      {{"Content-Type", "application/json"}});
  });
  EXPECT_EQ(decide(acquire(Json{{"need", "mail"}})), ApprovalDecision::deny);
  EXPECT_TRUE(store->accounts().empty());
  EXPECT_NE(log.text().find("Mail not connected: "), std::string::npos);
}

TEST_F(SignInApproval, AStoppedTurnDeniesAndClosesThePort) {
  // With no visit the sign-in stays waiting on its port, which is the state the stop must end.
  // decide() therefore runs on another thread.
  browser->returns = false;
  std::stop_source turn;
  auto decided = std::async(std::launch::async, [&] { return decide(acquire(Json{{"need", "mail"}}), turn.get_token()); });
  while (browser->count == 0) std::this_thread::sleep_for(5ms);
  const auto port = redirect_port(browser->opened[0]);
  // Checked before the stop, so that the closed port below shows a change and not a receiver that
  // was absent from the start.
  EXPECT_TRUE(listening(port));
  turn.request_stop();
  ASSERT_EQ(decided.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(decided.get(), ApprovalDecision::deny);
  EXPECT_FALSE(listening(port));
  EXPECT_TRUE(store->accounts().empty());

  // The empty answer must come back empty, since it differs from a deny.
  person->answer = std::nullopt;  // the question withdrawn before anyone answered
  EXPECT_EQ(decide(acquire(Json{{"need", "mail"}})), std::nullopt);
}

// The browser through Google's stand-in, which signs the person in at once.
class ThroughTheFake final : public LinkOpener {
 public:
  explicit ThroughTheFake(const qiv::testing::FakeGoogle& google) : google_(google) {}
  std::expected<void, std::string> open(std::string_view link) override {
    // The address is copied because `link` may not outlive the call. The thread uses this object
    // and the fake, so both must live until the visit ends.
    visit = std::async(std::launch::async, [this, address = std::string(link)] { return google_.follow(address); });
    return {};
  }
  std::future<std::string> visit;

 private:
  const qiv::testing::FakeGoogle& google_;
};

TEST(SignInApprovalAtTheFake, ConsentAllowsOnceTheFakeHasSignedThePersonIn) {
  qiv::testing::FakeGoogle google;
  ASSERT_FALSE(google.origin().empty());
  qiv::testing::TempDir dir;
  model::MapEnvironment env{{"QIV_GOOGLE_CLIENT_ID", "cid"}};
  auto store = connect::ConnectionStore::open(
      dir.path(), connect::Catalog::builtin(connect::GoogleAddresses::with_endpoint_origin(google.origin()).value()),
      connect::SecretStore::open(dir.path(), env).value());
  auto person = std::make_shared<Person>();
  auto browser = std::make_shared<ThroughTheFake>(google);
  CapabilitySignInApprover approver(person, store, browser, env);

  EXPECT_EQ(approver.ask_person(acquire(Json{{"need", "calendar"}}), {}), ApprovalDecision::allow_once);
  // Waits for the browser thread and shows that it received a completed page from the receiver.
  EXPECT_EQ(browser->visit.get(), "HTTP/1.1 200 OK");
  ASSERT_EQ(store->accounts().size(), 1u);
  EXPECT_EQ(store->accounts()[0].name, "person@example.com");

  // Unticking the mail scope at consent leaves the account without it.
  google.set({{"authorize", "fewer_scopes"}});
  // The first sign-in has already connected an account for the calendar, yet mail is still asked
  // about. The narrower consent then leaves mail unserved, so the yes ends in a deny.
  EXPECT_EQ(approver.ask_person(acquire(Json{{"need", "mail"}}), {}), ApprovalDecision::deny);
  browser->visit.get();
  EXPECT_EQ(person->asked.size(), 2u);
}

}  // namespace
}  // namespace qiv::interact
