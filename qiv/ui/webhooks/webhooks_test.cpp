// The webhook connection, intake and check over a real host, orchestrator,
// store and secret file, served on loopback by the real HTTP server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "qiv/core/record.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/orchestrate/automation/activations.hpp"
#include "qiv/orchestrate/automation/authority_services.hpp"
#include "qiv/orchestrate/automation/run_driver.hpp"
#include "qiv/orchestrate/automation/saving.hpp"
#include "qiv/orchestrate/records/record_test_support.hpp"
#include "qiv/orchestrate/records/webhook_log.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/https_test_server.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/host/host_notices.hpp"
#include "qiv/ui/resources/test_support.hpp"
#include "qiv/ui/serve/server.hpp"
#include "qiv/ui/webhooks/check.hpp"
#include "qiv/ui/webhooks/intake.hpp"
#include "qiv/ui/webhooks/signing.hpp"
#include "qiv/ui/webhooks/webhook_state.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using testing::json;
using tools::web::IpAddress;

// The one step is an approval, so an admitted run waits for a person and stays open. The test of
// the open-run limit depends on that; a step that finished by itself would let its runs close.
constexpr std::string_view kDraft = R"({"name":"Hook","trigger":{"kind":"webhook"},"inputs":[],
  "steps":[{"id":"s1","name":"Ask","action":{"kind":"approval","title":"Go?","inputs":[]}}]})";

// Gives each test a host with an orchestrator, one saved webhook automation and a clock that moves
// only when the test moves it. The HTTP server is not part of SetUp: a test that posts or uses a
// local base calls serve() first.
class Webhooks : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    // Runs are driven, as in the program: an admitted run is carried on.
    drivers_ = std::make_shared<orchestrate::RunDrivers>(threads_, orchestrate::RunDriverServices{});
    // The orchestrator reads now_ here and the webhook state reads it below. Both need the same
    // clock, because the tests compare the signing times, the verification time and the log times
    // with a single value.
    open_host(true, [this](orchestrate::OrchestratorConfig& c) {
      c.now_ms = [this] { return now_.load(); };
      auto hooks = orchestrate::with_run_settlement({}, drivers_);
      // Takes the place of the settle_run that with_run_settlement returned. The drivers' settle
      // gives a value, while the hook may only answer success or an error, so the value is dropped
      // and the error is moved on.
      hooks.settle_run = [this](orchestrate::Orchestrator& o, const std::string& run)
          -> std::expected<void, orchestrate::OrchError> {
        auto settled = drivers_->settle(o, run);
        if (!settled) return std::unexpected(std::move(settled).error());
        return {};
      };
      c.hooks = std::make_shared<const orchestrate::OpeningHooks>(std::move(hooks));
    });
    // The host converts implicitly to a WebhooksCall, and the state is made by this first use. The
    // tests then change its clock, resolver, port map and CA through this pointer, which borrows
    // from the host and must not be used once the host is gone.
    state_ = &webhook_state(*host);
    state_->clock = [this]() -> std::expected<std::int64_t, std::string> {
      return static_cast<std::int64_t>(now_.load());
    };
    // Saves the automation as revision 1. The setups below pass "expected":1 and activate()
    // prepares revision 1, so a second save here would make them all name an old revision.
    auto saved = orchestrate::save_automation(
        *orch, {"save-1", std::nullopt, std::nullopt, orchestrate::testing::parse_and_read<orchestrate::Draft>(kDraft)});
    ASSERT_TRUE(saved) << saved.error().message;
    automation_ = saved->automation;
  }
  void TearDown() override {
    // server_ is null in tests that never called serve(). Where it is set, it was started on the
    // fixture's host, so it stops before the base fixture's own teardown.
    if (server_) server_->stop();
    ResourceFixture::TearDown();
    threads_.request_stop();
  }

  void serve() {
    // Port 0 lets the system pick a free port, which local_base() reads back from the server. For
    // this reason serve() has to come before local_base() and everything built on it: set_up(),
    // ready(), post() and send_raw().
    auto started = HttpServer::start("127.0.0.1:0", HttpServer::Inputs{.host = host,
                                                                        .page = nullptr,
                                                                        .mode = AccessMode::with_one_time_token(),
                                                                        .entry_url = std::nullopt,
                                                                        .timings = {}});
    ASSERT_TRUE(started) << started.error();
    server_ = *started;
  }
  std::string local_base() const { return fmt::format("http://127.0.0.1:{}/", server_->port()); }

  CallResult setup(std::string_view input) { return run(ref(ResourceKind::project), K::webhook_setup, json(input)); }
  // Folds success and refusal into one string, so that a table of bad inputs can be compared with
  // the refusal's text; a setup that wrongly succeeds shows up as "ok".
  std::string setup_outcome(std::string input) {
    auto done = setup(input);
    return done ? "ok" : done.error().full_text();
  }
  // A setup on the local listener; its answer.
  Json set_up(std::string request = "r-1", std::uint32_t max_per_hour = 60) {
    auto done = setup(fmt::format(R"({{"base":"{}","automation":"{}","expected":1,"request":"{}","max_per_hour":{}}})",
                                  local_base(), automation_, request, max_per_hour));
    EXPECT_TRUE(done) << done.error().full_text();
    return done ? *done : Json();
  }
  CallResult probe(const Json& endpoint, std::optional<std::string> connection = std::nullopt) {
    // Without a connection the id comes from the caller's own copy of the endpoint, so a copy
    // taken before a newer setup names the replaced draft. The default is worked out even when a
    // connection is given, so the endpoint must carry a draft either way.
    return run(ref(ResourceKind::project), K::webhook_probe,
               Json{{"endpoint", endpoint["id"]}, {"connection", connection.value_or(endpoint["draft"]["id"].get<std::string>())}});
  }
  void activate() {
    // Preparing and activating are two steps: the activation names the id and the digest that the
    // preparation returned, which ties it to exactly what was prepared from revision 1.
    auto prepared = orchestrate::prepare_automation(*orch, orchestrate::orchestrator_authority_services(*orch),
                                                    automation_, 1);
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto active = orchestrate::activate_automation(*orch, automation_, prepared->value.id, prepared->value.digest);
    ASSERT_TRUE(active) << active.error().message;
  }
  // Set up on the local listener, checked and switched on; the endpoint.
  Json ready(std::uint32_t max_per_hour = 60) {
    // Setup, check and activation run in this order: the check needs the draft that the setup
    // made, and the activation comes once the check has passed. The secret is kept aside because
    // post() signs with it.
    const Json answer = set_up("r-1", max_per_hour);
    secret_ = answer["secret"].get<std::string>();
    auto checked = probe(answer["endpoint"]);
    EXPECT_TRUE(checked) << checked.error().full_text();
    activate();
    // Events come after the activation, never in its own millisecond.
    now_ += 1000;
    // This is the check's answer, read before the activation, so it cannot be used for its active
    // connection. Tests that deliver events read the endpoint again with webhook_store_txn and
    // pass that copy to post().
    return *checked;
  }

  struct Reply {
    // Stays 0 when the request could not be sent at all, which matches none of the statuses the
    // tests expect.
    long status = 0;
    Json body;
  };
  // A signed POST through the served program.
  Reply post(const Json& endpoint, std::string event, std::string body, std::string mode = "deliver",
             std::optional<std::string> connection = std::nullopt, std::optional<std::uint64_t> at = std::nullopt,
             std::string credential = "") {
    const std::string id = endpoint["id"].get<std::string>();
    // A preview is signed for the draft's connection and a delivery for the active one. The
    // fallback is evaluated even when a connection is passed, so delivering needs an endpoint that
    // has been activated.
    const std::string conn = connection.value_or(
        mode == "preview" ? endpoint["draft"]["id"].get<std::string>() : endpoint["active"]["id"].get<std::string>());
    // An empty credential stands for the fixture's real secret. Tests of a bad signature pass 43
    // repeated letters instead, which have the length of a real credential but not its value.
    const WebhookSigningContext cx{id, conn, credential.empty() ? secret_ : credential};
    model::http::Request request;
    request.method = "POST";
    request.url = local_base() + "webhooks/v1/" + id;
    request.headers.add("content-type", "application/json");
    // The headers are made once, before the loop below, so a request that is sent again carries
    // the same time and signature. It does not grow stale while waiting, since the test's clock
    // stands still during the sleep.
    for (auto& [name, value] :
         webhook_sign_request(cx, mode == "preview" ? WebhookMode::preview : WebhookMode::deliver,
                              at.value_or(now_.load()), event, body)) {
      request.headers.add(name, value);
    }
    request.body = std::move(body);
    model::http::Options options;
    options.proxy = "";
    for (;;) {
      auto sent = model::http::send(request, options);
      EXPECT_TRUE(sent) << (sent ? "" : sent.error().full_text());
      if (!sent) return {};
      Reply reply{sent->status, parse_json(sent->body).value_or(Json())};
      // The server's own traffic limit (8 a second) is not what these tests
      // are about: such a request is sent again once the bucket refills.
      if (reply.status != 429 || reply.body.value("error", "") != "webhook traffic limit reached") return reply;
      // Two different limits answer 429. Only the server's traffic text leads here; "Admission
      // limit reached" comes from the intake and is returned to the test, which checks for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  std::vector<orchestrate::WebhookDelivery> log_of(const Json& endpoint) {
    // Reads the log through the store's own reader, and value() throws if the log cannot be read.
    // log_row() below looks at the raw database row instead.
    return orchestrate::webhook_log_read_tx(*store, project.id, endpoint["id"].get<std::string>()).value();
  }
  // A request to the webhook route as it comes, unsigned.
  model::http::Response send_raw(std::string method, std::string target, std::string body = "") {
    model::http::Request request;
    request.method = std::move(method);
    // local_base() ends in "/" and the target starts with one, so the target's first character is
    // dropped: "/webhooks/v1/wh-1234" is sent as the base and "webhooks/v1/wh-1234". An empty
    // target would make substr throw.
    request.url = local_base() + target.substr(1);
    request.headers.add("content-type", "application/json");
    request.body = std::move(body);
    model::http::Options options;
    options.proxy = "";
    auto sent = model::http::send(request, options);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().full_text());
    return sent ? *sent : model::http::Response{};
  }
  // A query on the database file, by the sqlite3 program from outside the store.
  std::string sql(const std::string& query) {
    // A separate process sees only what the store has committed, and it waits up to 5,000 ms when
    // the store holds the lock. The query is an argument of its own, so quotes in it need escaping
    // for SQL only.
    auto result = qiv::testing::run_program("/usr/bin/sqlite3",
                                             {"-cmd", ".timeout 5000", (store->root() / "meta.db").string(), query});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    // The trailing line breaks are cut off so that a single value can be compared as it is, as
    // with the "0" of a count.
    return result.out;
  }
  // The endpoint's delivery log as the database holds it.
  Json log_row(const Json& endpoint) {
    // The id goes straight into the SQL text, which suits an endpoint id made by the program but
    // not arbitrary text. Output that does not parse as JSON becomes a null Json.
    return parse_json(sql(fmt::format("SELECT json FROM records WHERE kind = 'automation_webhook_log' AND id = '{}'",
                                      endpoint["id"].get<std::string>())))
        .value_or(Json());
  }

  // Atomic because the server's threads read it while the test moves it. The start is an exact
  // multiple of 3,600,000 ms (472,223 hours), so the seconds that the tests add stay well inside
  // the same hour.
  std::atomic<std::uint64_t> now_{1'700'002'800'000};
  ThreadSet threads_;
  std::shared_ptr<orchestrate::RunDrivers> drivers_;
  WebhookState* state_ = nullptr;
  std::shared_ptr<HttpServer> server_;
  std::string automation_;
  std::string secret_;
};

TEST_F(Webhooks, WithoutAListenerNothingIsSetUpAndTheListingSaysSo) {
  // The base is a well-formed public one, so the refusal comes from the empty registry and not
  // from the address rules.
  EXPECT_EQ(setup_outcome(fmt::format(R"({{"base":"https://hooks.test/","automation":"{}","expected":1,"request":"r"}})",
                                      automation_)),
            "No webhook connection is available on this runtime.");
  auto got = run(ref(ResourceKind::project), K::webhook_get, Json{{"automation", automation_}});
  ASSERT_TRUE(got) << got.error().full_text();
  // Reading still works without a listener: an automation that was never set up has a null
  // endpoint and an empty list, not an error.
  EXPECT_EQ(print_json(*got), R"({"endpoint":null,"deliveries":[],"connection":{"available":false,"bases":[]}})");
}

TEST_F(Webhooks, TheListenerRegistryCountsRegistrationsAndSortsItsBases) {
  auto first = webhook_listener_register(*host, 4000, std::nullopt);
  auto second = webhook_listener_register(*host, 4000, "https://hooks.test:443/");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(print_json(webhook_local_addresses(*host)),
            R"({"available":true,"bases":["http://127.0.0.1:4000/","https://hooks.test/"]})");
  // Destroys the first registration. The count of port 4000 falls from 2 to 1, so its address
  // stays listed; the second reset brings the port and the origin to 0 and both disappear.
  first->reset();
  EXPECT_EQ(print_json(webhook_local_addresses(*host)),
            R"({"available":true,"bases":["http://127.0.0.1:4000/","https://hooks.test/"]})");
  second->reset();
  EXPECT_EQ(print_json(webhook_local_addresses(*host)), R"({"available":false,"bases":[]})");
  // The registration applies the same base rule as a setup does, so a public base on port 8443
  // never reaches the registry.
  EXPECT_EQ(webhook_listener_register(*host, 1, "https://hooks.test:8443/").error(), kWebhookBaseRule);
}

TEST_F(Webhooks, TheBaseCheck) {
  const std::string long_host = "https://" + std::string(4096 - 9, 'a') + "/";
  ASSERT_EQ(long_host.size(), 4096u);
  struct Case {
    std::string base;
    std::string answer;  // "ok" or the refusal
  };
  // An address that can be read but is not allowed gets the base rule's sentence, while one that
  // cannot be read as a URL keeps the reader's own message, as the last two rows show.
  const Case cases[] = {
      {long_host, "ok"},
      {long_host + "x", "The webhook address is too long."},
      {"https://hooks.test/", "ok"},
      {"https://hooks.test:443/", "ok"},
      {"https://hooks.test:8443/", std::string(kWebhookBaseRule)},
      {"http://127.0.0.1:9/", "ok"},
      {"http://[::1]:9/", "ok"},
      {"http://localhost:9/", std::string(kWebhookBaseRule)},
      {"http://[::2]:9/", std::string(kWebhookBaseRule)},
      {"http://8.8.8.8/", std::string(kWebhookBaseRule)},
      {"https://hooks.test/a/", std::string(kWebhookBaseRule)},
      // Paths the reader resolves to "/" are other paths as written.
      {"https://hooks.test/x/../", std::string(kWebhookBaseRule)},
      {"https://hooks.test/./", std::string(kWebhookBaseRule)},
      {"https://hooks.test/%2e%2e/", std::string(kWebhookBaseRule)},
      {"https://hooks.test//", std::string(kWebhookBaseRule)},
      {"https://hooks.test\\", std::string(kWebhookBaseRule)},
      {"https://hooks.test", "ok"},
      {"https://hooks.test/?q", std::string(kWebhookBaseRule)},
      {"https://hooks.test/#f", std::string(kWebhookBaseRule)},
      {"https://user@hooks.test/", std::string(kWebhookBaseRule)},
      {"https://:pw@hooks.test/", std::string(kWebhookBaseRule)},
      {"hooks.test", "relative URL without a base"},
      {"https://hooks.test:99999/", "invalid port number"},
  };
  // The case's name is cut to 60 characters because the long addresses would otherwise fill the
  // failure output.
  for (const auto& c : cases) {
    auto checked = webhook_base_check(c.base);
    EXPECT_EQ(checked ? "ok" : checked.error().full_text(), c.answer) << c.base.substr(0, 60);
  }
  // The parsed address drops the default port, so the spellings with and without ":443" give the
  // same address.
  EXPECT_EQ(webhook_base_check("https://hooks.test:443/")->href(), "https://hooks.test/");
}

TEST_F(Webhooks, SetupReadsItsInputsAndGivesEachRequestItsOwnSecret) {
  serve();
  const std::string base = local_base();
  auto input = [&](std::string_view rest) {
    // The request is the same "r-x" throughout, so a refused input must leave nothing behind: a
    // draft stored by one of them could turn the first valid setup below into a conflict.
    return fmt::format(R"({{"base":"{}","automation":"{}","request":"r-x",{}}})", base, automation_, rest);
  };
  // A negative, a fractional, a quoted and an absent revision all get the same question. The last
  // case adds an unrelated key only to leave "expected" out.
  for (std::string_view expected : {R"("expected":-1)", R"("expected":1.5)", R"("expected":"3")", R"("other":1)"}) {
    EXPECT_EQ(setup_outcome(input(expected)), "which revision?") << expected;
  }
  // The hourly limit is a whole number within its range, or refused saying so.
  const std::string limit_rule = "Requests admitted per hour must be a whole number from 1 to 1000.";
  // Nothing is coerced into range: 1.5 is not cut to 1, true is not read as 1, and "100" is not
  // accepted as a number. 0 and 1001 sit just outside the two ends.
  for (std::string_view limit : {"0", "1001", "1099511627776", "4294967296", "-5", R"("100")", "1.5", "2.5", "true",
                                 "[60]"}) {
    EXPECT_EQ(setup_outcome(input(fmt::format(R"("expected":1,"max_per_hour":{})", limit))), limit_rule) << limit;
  }
  // A loopback base on a port none of this runtime's listeners serves is
  // no address of this runtime.
  for (std::string_view other : {"http://127.0.0.1:1/", "http://[::1]:1/"}) {
    EXPECT_EQ(setup_outcome(fmt::format(R"({{"base":"{}","automation":"{}","request":"r-x","expected":1}})", other,
                                        automation_)),
              std::string(kWebhookBaseRule))
        << other;
  }
  EXPECT_EQ(setup_outcome(fmt::format(R"({{"base":"{}","automation":"{}","request":" ","expected":1}})", base, automation_)),
            "a webhook setup needs a bounded request identity");
  // The automation is at revision 1, so naming 2 is refused; a setup binds only the revision that
  // is current.
  EXPECT_EQ(setup_outcome(input(R"("expected":2)")),
            "save the current webhook revision before configuring its connection");

  // None given, or null: the default limit of 60.
  auto first = setup(input(R"("expected":1,"max_per_hour":null)"));
  // The setup gave null for the limit and must store 60. The replay further down leaves the key
  // out altogether and must be taken as the same request.
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ((*first)["endpoint"]["draft"]["max_per_hour"], 60);
  // The address a sender is given is the base followed by the route and the endpoint's id, the
  // same path that post() builds.
  EXPECT_EQ((*first)["endpoint"]["draft"]["url"], base + "webhooks/v1/" + (*first)["endpoint"]["id"].get<std::string>());
  const std::string secret = (*first)["secret"];
  // 32 bytes are 256 bits, and base64url carries 6 bits a character: 256 / 6 is 42.67, so 43
  // characters are needed when no padding is written.
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The same request replays receipt and secret; another address under it is refused.
  auto again = setup(input(R"("expected":1)"));
  ASSERT_TRUE(again);
  // Comparing the whole answer covers the receipt, the endpoint and the secret together, so the
  // replay neither makes a new credential nor changes the draft.
  EXPECT_EQ(print_json(*again), print_json(*first));
  // The limit is part of the receipt's digest, so 61 in place of 60 under the same request is a
  // different setup and is refused, not stored over the first one.
  EXPECT_EQ(setup_outcome(input(R"("expected":1,"max_per_hour":61)")),
            "this setup request already names another connection");

  // A person who suspects a leak sets up again: a new secret, and the
  // replaced draft's, never active, is gone.
  const std::string old_connection = (*first)["endpoint"]["draft"]["id"];
  auto fresh = setup(fmt::format(R"({{"base":"{}","automation":"{}","request":"r-y","expected":1}})", base, automation_));
  ASSERT_TRUE(fresh) << fresh.error().full_text();
  // The new request gives a new connection id, and the credential is kept under that id, which is
  // why the secret changes while the automation and the address stay the same.
  EXPECT_NE((*fresh)["secret"], secret);
  EXPECT_NE((*fresh)["endpoint"]["draft"]["id"], old_connection);
  // The lookup passes create as false on purpose. With true it would make a new credential under
  // the old id, and the test could not tell that the old one had been removed.
  EXPECT_EQ(webhook_credential_new(*state_, old_connection, false).error(), kCredentialRecovery);

  auto got = run(ref(ResourceKind::project), K::webhook_get, Json{{"automation", automation_}});
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ((*got)["endpoint"], (*fresh)["endpoint"]);
  EXPECT_EQ((*got)["deliveries"], Json::array());
  EXPECT_EQ(print_json((*got)["connection"]), fmt::format(R"({{"available":true,"bases":["{}"]}})", base));
  // Both the replaced secret and the current one are searched for, since the listing must give
  // away neither.
  EXPECT_EQ(print_json(*got).find(secret), std::string::npos);
  EXPECT_EQ(print_json(*got).find((*fresh)["secret"].get<std::string>()), std::string::npos);
}

TEST_F(Webhooks, TwoSetupsOfOneConnectionAtOnceMakeOneCredential) {
  serve();
  // The vector has its full size before any thread starts and each thread writes only its own
  // element, so the results need no lock.
  std::vector<std::string> secrets(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    threads.emplace_back([&, i] {
      auto done = setup(fmt::format(R"({{"base":"{}","automation":"{}","expected":1,"request":"same"}})", local_base(),
                                    automation_));
      // A setup that fails leaves its string empty. If all four failed, the strings would still be
      // equal, and the check for 43 characters at the end is what catches that.
      if (done) secrets[i] = (*done)["secret"];
    });
  }
  for (auto& t : threads) t.join();
  // All four use one request and so one connection id. The first to take the credential lock makes
  // the secret and the others find it; without the lock around lookup and creation, two could each
  // make their own.
  for (const auto& s : secrets) EXPECT_EQ(s, secrets[0]);
  EXPECT_EQ(secrets[0].size(), 43u);
}

TEST_F(Webhooks, TheLocalCheckMarksTheDraftAndAStaleConnectionSendsNothing) {
  serve();
  const Json answer = set_up();
  const Json endpoint = answer["endpoint"];
  // The check compares the connection with the current draft before it sends anything, so an
  // outdated page cannot mark a draft it does not know as checked.
  EXPECT_EQ(outcome(probe(endpoint, "hc-other")), "The webhook connection changed. Reload it before checking.");
  EXPECT_TRUE(log_of(endpoint).empty());  // nothing was sent
  auto checked = probe(endpoint);
  ASSERT_TRUE(checked) << checked.error().full_text();
  EXPECT_EQ((*checked)["draft"]["availability"], "local");
  EXPECT_EQ((*checked)["draft"]["verified_ms"], now_.load());
  // The check went over HTTP to this same program, whose intake logged the preview. One entry
  // therefore shows that the request really was sent and verified.
  const auto log = log_of(endpoint);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].state, orchestrate::DeliveryState::preview);
}

TEST_F(Webhooks, TheServedProgramAnswersEveryRowOfTheIntake) {
  serve();
  // Two admissions an hour are enough to reach the limit within this test: order.1 and order.2 use
  // them up, and order.3 is refused.
  const Json endpoint = ready(2);
  // Read again from the store because the endpoint that ready() returned is from before the
  // activation, and the deliveries below need the active connection's id.
  auto stored = webhook_store_txn(*orch, endpoint["id"].get<std::string>());
  ASSERT_TRUE(stored && stored->active);
  Json live = rec::write_value(*stored);
  const std::string inputs = R"({ "inputs" : { } })";

  // This body has extra white space and the repeat below is compact. They still count as one
  // event, so a repeat is recognised by its content and not by its bytes.
  auto first = post(live, "order.1", inputs);
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body["duplicate"], false);
  EXPECT_TRUE(first.body["run"].is_string() && first.body["work"].is_string() && first.body["conversation"].is_string());
  auto again = post(live, "order.1", R"({"inputs":{}})");
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body["run"], first.body["run"]);
  EXPECT_EQ(again.body["duplicate"], true);
  // The same event id with other inputs is a conflict and not a repeat: it answers 409, starts no
  // run and names no earlier one.
  auto other = post(live, "order.1", R"({"inputs":{"note":{"kind":"text","value":"x"}}})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(print_json(other.body), R"({"error":"The event was not admitted"})");
  EXPECT_EQ(post(live, "order.2", inputs).status, 202);
  // Only the admissions count against the limit. The repeat and the conflict of order.1 used up
  // nothing, or order.2 would have been refused already.
  auto third = post(live, "order.3", inputs);
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(print_json(third.body), R"({"error":"Admission limit reached"})");
  // One hour later the limit is free again. The refused order.3 was not remembered as handled, so
  // sending it again with the same id is admitted.
  now_ += 3'600'000;
  EXPECT_EQ(post(live, "order.3", inputs).status, 202);

  struct Row {
    std::string name;
    std::function<Reply()> send;
    long status;
    std::string body;
  };
  const std::string unverified = R"({"error":"Request not verified"})";
  // Each row sends its request only when its function is called. The time in the "stale" row is
  // 300,001 ms back, one millisecond more than five minutes. The rows refused with 401 share one
  // body, so a sender does not learn which part failed.
  const Row rows[] = {
      {"bad signature", [&] { return post(live, "e", inputs, "deliver", std::nullopt, std::nullopt, std::string(43, 'A')); }, 401, unverified},
      {"stale", [&] { return post(live, "e", inputs, "deliver", std::nullopt, now_.load() - 300'001); }, 401, unverified},
      {"another connection", [&] { return post(live, "e", inputs, "deliver", "hc-other"); }, 401, unverified},
      {"preview of the active connection after a new draft", [&] { return post(live, "c", R"({"challenge":"abc"})", "preview", "hc-nope"); }, 401, unverified},
      {"inputs a list", [&] { return post(live, "e1", R"({"inputs":[]})"); }, 400, R"({"error":"Invalid input body"})"},
      {"no inputs", [&] { return post(live, "e2", R"({})"); }, 400, R"({"error":"Invalid input body"})"},
      {"a second key", [&] { return post(live, "e3", R"({"inputs":{},"x":1})"); }, 400, R"({"error":"Invalid input body"})"},
      {"preview with another key", [&] { return post(live, "c", R"({"challenge":"abc","x":1})", "preview"); }, 400, R"({"error":"Invalid preview"})"},
      {"preview challenge no token", [&] { return post(live, "c", R"({"challenge":"a b"})", "preview"); }, 400, R"({"error":"Invalid preview"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = row.send();
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(print_json(reply.body), row.body);
  }
  auto preview = post(live, "c0ffee", R"({"challenge":"c0ffee"})", "preview");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body["challenge"], "c0ffee");

  // An id in upper-case hexadecimal names no endpoint.
  std::string upper = live["id"].get<std::string>();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values. The
  // prefix is then put back, so only the hexadecimal digits differ from the real id.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper[0] = 'w';
  upper[1] = 'h';
  Json renamed = live;
  renamed["id"] = upper;
  // The request is signed for the renamed id with the real secret, so the refusal is due to the id
  // and not to a wrong credential.
  EXPECT_EQ(post(renamed, "e", inputs).status, 401);

  // The paused automation takes no new event, while a repeat still answers.
  ASSERT_TRUE(orchestrate::pause_automation(*orch, automation_));
  // The pause refuses a new event with a 409. The repeat below is looked up first and still
  // answers, so a sender that retries after a pause learns that its event was taken.
  auto paused = post(live, "new", inputs);
  EXPECT_EQ(paused.status, 409);
  EXPECT_EQ(post(live, "order.1", R"({"inputs":{}})").body["duplicate"], true);
  const auto log = log_of(live);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().state, orchestrate::DeliveryState::duplicate);
  // The duplicate's log entry points to the run that the first delivery started, so the log leads
  // from a repeat to its run.
  EXPECT_EQ(log.back().run, first.body["run"].get<std::string>());
}

TEST_F(Webhooks, RefusedRequestsAreLoggedOncePerSecondAndTheLogKeepsAHundred) {
  serve();
  const Json endpoint = ready();
  Json live = rec::write_value(*webhook_store_txn(*orch, endpoint["id"].get<std::string>()));
  // Counted first because ready() has already logged its own preview; the checks below look only
  // at what the refusals add.
  const auto before = log_row(live).size();
  // The five refusals share one value of the clock, so the throttle lets only the first of them
  // into the log. Each still gets its 401: the throttle limits the logging and not the answer.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(post(live, "e", R"({"inputs":{}})", "deliver", std::nullopt, std::nullopt, std::string(43, 'B')).status, 401);
  }
  Json log = log_row(live);
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(print_json(log.back()), fmt::format(R"({{"at_ms":{},"state":"rejected","reason":"Request not verified","run":null}})",
                                                now_.load()));
  // 1,000 ms after the last logged refusal the next one is logged again, so the interval includes
  // its end.
  now_ += 1000;
  post(live, "e", R"({"inputs":{}})", "deliver", std::nullopt, std::nullopt, std::string(43, 'B'));
  EXPECT_EQ(log_row(live).size(), before + 2);

  // Straight to the intake, past the server's traffic limit.
  const WebhookSigningContext forged{live["id"], live["active"]["id"], std::string(43, 'B')};
  // 110 refusals one second apart pass the throttle each time and push out the older entries. The
  // hundred that stay have 99 gaps of 1,000 ms, which is why the oldest is 99,000 ms before the
  // newest.
  for (int i = 0; i < 110; ++i) {
    now_ += 1000;
    // The time of signing moves along with the clock, so the forged credential stays the one
    // reason for the refusal.
    auto headers = webhook_sign_request(forged, WebhookMode::deliver, now_.load(), "e", "{}");
    auto answer = webhook_receive(*host, live["id"].get<std::string>(), headers, "{}");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, "401 Unauthorized");
  }
  log = log_row(live);
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.back()["at_ms"], now_.load());
  EXPECT_EQ(log.front()["at_ms"], now_.load() - 99'000);
}

// Saved secrets that stop opening (half a key file) refuse every delivery
// with the sender's 503 alone, while the delivery log and the host's list of
// what waits say why, the list once.
TEST_F(Webhooks, SecretsThatDoNotOpenAreToldToThePersonAndNotToTheSender) {
  serve();
  const Json endpoint = ready();
  Json live = rec::write_value(*webhook_store_txn(*orch, endpoint["id"].get<std::string>()));
  const auto key_file = store->root() / "secrets.key";
  const std::string key = qiv::testing::read_file(key_file);
  {
    // The inner block closes the file, and so writes it out, before the next delivery reads it.
    // The host is not restarted: without a given secret store, the state opens the sealed file for
    // each credential call.
    std::ofstream half(key_file, std::ios::trunc | std::ios::binary);
    half << key.substr(0, key.size() / 2);
  }
  const std::string why = "secret store: " + key_file.string() + " is not a key (32 bytes, base64)";
  for (int i = 0; i < 2; ++i) {
    // Moved by a second each time so that the throttle lets both refusals into the log. Two
    // entries and a single notice then show that the notice is kept once while the log records
    // each refusal.
    now_ += 1000;
    auto refused = post(live, "e" + std::to_string(i), R"({"inputs":{}})");
    EXPECT_EQ(refused.status, 503);
    // The sender's body stops at the general sentence, while the log's reason adds the cause,
    // which contains a path on this machine.
    EXPECT_EQ(print_json(refused.body), R"({"error":"Webhook is temporarily unavailable"})");
    const auto log = log_of(live);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().state, orchestrate::DeliveryState::rejected);
    EXPECT_EQ(log.back().reason, "Webhook is temporarily unavailable: " + why);
  }
  const auto notices = host->notices().items();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, kSecretsNoticeId);
  EXPECT_EQ(notices[0].title, "The saved secrets cannot be opened");
  EXPECT_TRUE(notices[0].line.starts_with(why + ". ")) << notices[0].line;
}

TEST_F(Webhooks, TheTwentyFirstOpenRunIsRefusedThroughTheServedProgram) {
  serve();
  const Json endpoint = ready();
  Json live = rec::write_value(*webhook_store_txn(*orch, endpoint["id"].get<std::string>()));
  // Each run waits on its approval, so all twenty stay open.
  for (int i = 0; i < 20; ++i) {
    auto admitted = post(live, fmt::format("open.{}", i), R"({"inputs":{}})");
    ASSERT_EQ(admitted.status, 202) << i << " " << print_json(admitted.body);
    EXPECT_EQ(admitted.body["duplicate"], false);
  }
  auto refused = post(live, "open.20", R"({"inputs":{}})");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(print_json(refused.body), R"({"error":"Admission limit reached"})");
  const Json log = log_row(live);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["state"], "rejected");
  EXPECT_EQ(log.back()["reason"], "Admission limit reached");
  // A repeat of an open run still names it.
  EXPECT_EQ(post(live, "open.0", R"({"inputs":{}})").body["duplicate"], true);
}

// The rows the server answers before the intake, and those of a failing run
// start or intake, through the served program.
TEST_F(Webhooks, TheServedProgramAnswersTheRowsAroundTheIntake) {
  serve();
  const Json endpoint = ready();
  Json live = rec::write_value(*webhook_store_txn(*orch, endpoint["id"].get<std::string>()));
  const std::string path = "/webhooks/v1/" + live["id"].get<std::string>();
  const std::string inputs = R"({"inputs":{}})";

  struct Row {
    std::string name;
    std::function<model::http::Response()> send;
    long status;
    std::string body;
  };
  // These requests are unsigned, as the server answers the first three before any signature
  // matters. 65,537 is one byte more than 64 KiB.
  const Row rows[] = {
      {"a GET", [&] { return send_raw("GET", path); }, 405, R"({"error":"Use a signed POST request"})"},
      {"a query", [&] { return send_raw("POST", path + "?x=1", inputs); }, 400,
       R"({"error":"Webhook parameters belong in signed inputs"})"},
      {"65,537 bytes", [&] { return send_raw("POST", path, std::string(65'537, ' ')); }, 413, "413 Payload Too Large"},
      {"a malformed id", [&] { return send_raw("POST", "/webhooks/v1/wh-1234", inputs); }, 401,
       R"({"error":"Request not verified"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = row.send();
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.body, row.body);
  }
  Json signed_malformed = live;
  // Signed with the real secret, so an id of the wrong form is refused even when the sender holds
  // a valid credential.
  signed_malformed["id"] = "wh-1234";
  EXPECT_EQ(post(signed_malformed, "e", inputs).status, 401);
  const auto logged_before = log_row(live).size();

  // A burst past the bucket's 16 is refused before the body is read.
  std::optional<model::http::Response> limited;
  // send_raw() does not retry as post() does, so the 429 is seen here. With 16 in the bucket and 8
  // more each second, 40 requests exceed the limit unless they take about 3 seconds, since (40 -
  // 16) / 8 is 3.
  for (int i = 0; i < 40 && !limited; ++i) {
    auto reply = send_raw("GET", path);
    if (reply.status == 429) limited = reply;
  }
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->headers.get("retry-after"), "1");
  EXPECT_EQ(limited->body, R"({"error":"webhook traffic limit reached","retry_after_secs":1})");
  // Neither the wrong method nor the traffic limit leaves a trace in the delivery log, so a flood
  // cannot push out the entries of real deliveries.
  EXPECT_EQ(log_row(live).size(), logged_before);

  // A definition the store cannot read fails the run start itself.
  {
    // Starts before the failing request, so the error line written while it is handled is in the
    // captured text.
    qiv::testing::LogCapture capture("error");
    const std::string definition = sql("SELECT json FROM records WHERE kind = 'automation_definition'");
    // The update names no id and would change every definition in the database. It fits here
    // because the fixture saves a single automation; the text read above is what restores it.
    sql("UPDATE records SET json = '{}' WHERE kind = 'automation_definition'");
    auto failed = post(live, "e.503", inputs);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(print_json(failed.body), R"({"error":"The event was not admitted"})");
    const std::string text = capture.text();
    EXPECT_NE(text.find("webhook admission failed"), std::string::npos) << text;
    EXPECT_NE(text.find(live["id"].get<std::string>()), std::string::npos) << text;
    const Json log = log_row(live);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back()["state"], "rejected");
    EXPECT_EQ(log.back()["reason"], "The event was not admitted");
    // Guards the restore: if the first query had returned nothing, the update below would write an
    // empty definition in its place.
    ASSERT_FALSE(definition.empty());
    std::string quoted;
    // A single quote inside an SQL string is written twice, so it's becomes it''s; otherwise the
    // first quote in the definition would end the string early.
    for (char c : definition) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    sql("UPDATE records SET json = '" + quoted + "' WHERE kind = 'automation_definition'");
  }
  EXPECT_EQ(post(live, "e.202", inputs).status, 202);

  // A log that cannot be appended to fails the intake: the server's 503.
  sql(fmt::format("UPDATE records SET json = '{{}}' WHERE kind = 'automation_webhook_log' AND id = '{}'",
                  live["id"].get<std::string>()));
  // Without this second the throttle could hold back the log entry, nothing would be appended, and
  // the request would get a plain 401 in place of the 503 under test.
  now_ += 1000;
  auto broken = post(live, "e", inputs, "deliver", std::nullopt, std::nullopt, std::string(43, 'C'));
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(print_json(broken.body), R"({"error":"Webhook is temporarily unavailable"})");
}

// The secret is shown once, by the setup; nothing else carries it.
TEST_F(Webhooks, TheSecretReachesNoLogEventOrListing) {
  // Capturing starts before the server and the setup, at the most detailed level, so the moment
  // when the secret is made is covered too.
  qiv::testing::LogCapture capture("trace");
  serve();
  const Json endpoint = ready();
  // An empty secret would be found in any text and a wrong one in none, so the searches below mean
  // something only once the real secret is known to be there.
  ASSERT_EQ(secret_.size(), 43u);
  Json live = rec::write_value(*webhook_store_txn(*orch, endpoint["id"].get<std::string>()));
  EXPECT_EQ(post(live, "e.1", R"({"inputs":{}})").status, 202);
  EXPECT_EQ(post(live, "e.2", R"({"inputs":{}})", "deliver", std::nullopt, std::nullopt, std::string(43, 'D')).status,
            401);
  EXPECT_EQ(post(live, "c0ffee", R"({"challenge":"c0ffee"})", "preview").status, 200);
  auto got = run(ref(ResourceKind::project), K::webhook_get, Json{{"automation", automation_}});
  ASSERT_TRUE(got) << got.error().full_text();
  ASSERT_EQ((*got)["deliveries"].size(), 4u);  // preview, admitted, rejected, preview
  EXPECT_EQ(print_json(*got).find(secret_), std::string::npos);

  // A failing intake writes its error to the log.
  sql(fmt::format("UPDATE records SET json = '{{}}' WHERE kind = 'automation_webhook_log' AND id = '{}'",
                  live["id"].get<std::string>()));
  EXPECT_EQ(post(live, "e.3", R"({"inputs":{}})").status, 503);
  const std::string logged = capture.text();
  // First makes sure that the failure was logged and captured; only then does the missing secret
  // say anything about that line.
  EXPECT_NE(logged.find("webhook transport failed"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(secret_), std::string::npos);
  const std::string events = sql("SELECT json FROM events");
  // The same precaution as for the log: a search in an empty list of events would prove nothing.
  EXPECT_FALSE(events.empty());
  EXPECT_EQ(events.find(secret_), std::string::npos);
  // instr looks for the exact text. LIKE would treat "_", which base64url can contain, as any
  // character. The secret has no quotes, so it can go into the query as it is.
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE instr(json, '" + secret_ + "') > 0"), "0");
}

// The check against a receiver of the test's own on a registered local port.
class WebhookCheck : public Webhooks {
 protected:
  void SetUp() override {
    // The base fixture opens the host and saves the automation, and the registration and the setup
    // need both. serve() is not called, so requests go only to fake_, and local_base() has no
    // server to read.
    Webhooks::SetUp();
    auto registered = webhook_listener_register(*host, fake_.port(), std::nullopt);
    ASSERT_TRUE(registered);
    // Kept for the whole test, since the port stops being an address of this runtime when the
    // registration is destroyed. The later setups on the same base would then be refused.
    registration_ = std::move(*registered);
    const Json answer = *setup(fmt::format(R"({{"base":"{}","automation":"{}","expected":1,"request":"c-1"}})",
                                           fake_.url("/"), automation_));
    endpoint_ = answer["endpoint"];
    secret_ = answer["secret"];
    path_ = "/webhooks/v1/" + endpoint_["id"].get<std::string>();
  }
  // The reply a receiver holding the secret makes, padded with white space
  // to `size` bytes when given.
  std::string good_reply(const qiv::testing::RecordedRequest& r, std::size_t size = 0) const {
    const WebhookSigningContext cx{endpoint_["id"], endpoint_["draft"]["id"], secret_};
    // Answers as a real receiver would, from what it received: the event id from the header and
    // the challenge from the body, signed for the draft's connection.
    auto reply = webhook_preview_reply(cx, r.header("x-qiv-event").value_or(""), *webhook_challenge_read(r.body));
    std::string text = webhook_challenge_reply_write(*reply);
    // The spaces follow the finished JSON text, where they change neither its meaning nor its
    // signature. A size no larger than the text leaves it as it is.
    if (size > text.size()) text.append(size - text.size(), ' ');
    return text;
  }
  void answer_with(std::function<qiv::testing::Reply(const qiv::testing::RecordedRequest&)> reply) {
    fake_.on("POST", path_, std::move(reply));
  }
  std::string check() { return outcome(probe(endpoint_)); }
  std::string availability() {
    // Read from the store and not from the check's answer, because a failed check returns only an
    // error although it also changes the draft.
    return rec::write_value(webhook_store_txn(*orch, endpoint_["id"].get<std::string>())->draft)["availability"];
  }

  // Members are destroyed in reverse order, so the registration goes before the server whose port
  // it names.
  qiv::testing::FakeHttpServer fake_;
  std::unique_ptr<WebhookListenerRegistration> registration_;
  Json endpoint_;
  std::string path_;
};

TEST_F(WebhookCheck, TheReplyMustBeASmallSuccessfulSignedEchoOfTheChallenge) {
  using qiv::testing::Reply;
  // 8,192 bytes is the largest reply that is accepted; the first case below sends a single byte
  // more.
  answer_with([this](const auto& r) { return Reply::whole(200, good_reply(r, 8192)); });
  EXPECT_EQ(check().substr(0, 3), "ok ");
  EXPECT_EQ(availability(), "local");
  // The preview was signed as a receiver checks it, and sent as signed.
  const auto sent = fake_.requests().back();
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-qiv-mode"), "preview");
  // The challenge in the body is the event id itself, so the expected body can be rebuilt from the
  // header alone.
  EXPECT_EQ(sent.body, webhook_challenge_write(sent.header("x-qiv-event").value()));

  struct Case {
    std::string name;
    std::function<Reply(const qiv::testing::RecordedRequest&)> reply;
    std::string answer;
  };
  // Each reply breaks one thing only. The redirect counts as no answer, and the reply to another
  // challenge carries a valid signature but for "x" and not for what was sent.
  const Case cases[] = {
      {"8,193 bytes", [this](const auto& r) { return Reply::whole(200, good_reply(r, 8193)); },
       "The webhook preview response is too large."},
      {"a redirect", [this](const auto&) { return Reply::whole(301, "", {{"Location", fake_.url("/elsewhere")}}); },
       "The webhook connection did not answer its preview."},
      {"a fifth field",
       [this](const auto& r) {
         std::string text = good_reply(r);
         // Put in just before the closing brace, so the reply stays valid JSON and fails only
         // because of the unknown field.
         text.insert(text.size() - 1, R"(,"extra":"x")");
         return Reply::whole(200, text);
       },
       "unknown field `extra`"},
      {"another challenge",
       [this](const auto&) {
         const WebhookSigningContext cx{endpoint_["id"], endpoint_["draft"]["id"], secret_};
         return Reply::whole(200, webhook_challenge_reply_write(*webhook_preview_reply(cx, "x", "x")));
       },
       "request is not verified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.reply);
    EXPECT_EQ(check(), c.answer);
    // The draft was "local" after the good reply. A failed check takes that back to "pending", so
    // an earlier success does not outlast a later failure.
    EXPECT_EQ(availability(), "pending");
  }
  // The redirect's target would show up among the recorded requests if the check had followed it.
  bool elsewhere = false;
  for (const auto& r : fake_.requests()) elsewhere = elsewhere || r.path() == "/elsewhere";
  EXPECT_FALSE(elsewhere);
}

TEST_F(WebhookCheck, AFailureTheStoreCannotRecordSaysBoth) {
  using qiv::testing::Reply;
  // The draft is replaced while its preview is out, so the failure of the
  // old one cannot be written onto it.
  answer_with([this](const auto&) {
    // Runs while the check is still waiting for its reply. A setup takes the credential lock, so
    // the check must not hold that lock while its request is out, or the two would wait for each
    // other.
    EXPECT_TRUE(setup(fmt::format(R"({{"base":"{}","automation":"{}","expected":1,"request":"c-2"}})", fake_.url("/"),
                                  automation_)));
    return Reply::whole(500, "");
  });
  EXPECT_EQ(check(),
            "The connection check failed: The webhook connection did not answer its preview.. Its status could not be "
            "saved: the webhook connection changed before verification");
}

TEST_F(WebhookCheck, ASuccessOnADraftReplacedMeanwhileIsRefusedInTheOrchestratorsWords) {
  using qiv::testing::Reply;
  answer_with([this](const auto& r) {
    EXPECT_TRUE(setup(fmt::format(R"({{"base":"{}","automation":"{}","expected":1,"request":"c-2"}})", fake_.url("/"),
                                  automation_)));
    return Reply::whole(200, good_reply(r));
  });
  // The check runs once and its result is kept, because both its kind and its text are examined
  // and a second call would run the setup in the handler again.
  const CallResult checked = probe(endpoint_);
  EXPECT_THAT(checked, qiv::testing::FailsWith(UiErrorKind::Refused));
  EXPECT_EQ(outcome(checked), "the webhook connection changed before verification");
}

TEST_F(Webhooks, APrivateDestinationIsNeverContacted) {
  serve();
  std::vector<std::string> looked_up;
  std::vector<std::string> answers = {"10.1.2.3"};
  // The function refers to locals of this test, so changing answers later changes the next lookup;
  // it must not be called after the test body has ended.
  state_->resolve = [&](const std::string& host_name, auto, auto) -> std::expected<std::vector<IpAddress>, std::string> {
    looked_up.push_back(host_name);
    std::vector<IpAddress> found;
    for (const auto& a : answers) found.push_back(*IpAddress::parse(a));
    return found;
  };
  const Json answer = *setup(fmt::format(R"({{"base":"https://hooks.test/","automation":"{}","expected":1,"request":"p"}})",
                                         automation_));
  const std::string refusal = "Choose a public HTTPS address or an existing trusted runtime connection.";
  EXPECT_EQ(outcome(probe(answer["endpoint"])), refusal);
  answers = {"8.8.8.8", "192.168.1.1"};
  EXPECT_EQ(outcome(probe(answer["endpoint"])), refusal);
  EXPECT_EQ(looked_up, (std::vector<std::string>{"hooks.test", "hooks.test"}));
  answers.clear();
  // A name with no address at all has its own message, apart from the refusal of a private one.
  EXPECT_EQ(outcome(probe(answer["endpoint"])), "The webhook address did not resolve to a bounded destination.");
}

// https://hooks.test/ is a public base of this runtime: a TLS front with a
// test CA passes requests on to the served program, reached through the name
// lookup seam and the port map.
TEST_F(Webhooks, ATrustedHttpsBaseIsVerifiedOverTlsWithNoProxy) {
  serve();
  // The front passes requests on to the served program's port, so serve() has to come first.
  qiv::testing::HttpsTestServer front({.names = {"hooks.test"}, .upstream = server_->port()});
  // The address keeps its port 443 and the request its host name; only the connection goes to the
  // front's port.
  state_->port_map[443] = front.port();
  std::vector<std::string> looked_up;
  state_->resolve = [&](const std::string& host_name, auto, auto) -> std::expected<std::vector<IpAddress>, std::string> {
    looked_up.push_back(host_name);
    return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
  };
  auto trusted = webhook_listener_register(*host, 0, "https://hooks.test/");
  ASSERT_TRUE(trusted) << trusted.error();
  const Json answer =
      *setup(fmt::format(R"({{"base":"https://hooks.test/","automation":"{}","expected":1,"request":"t"}})", automation_));
  const Json endpoint = answer["endpoint"];
  EXPECT_EQ(endpoint["draft"]["url"], "https://hooks.test/webhooks/v1/" + endpoint["id"].get<std::string>());

  // Without the test CA the front's certificate is not trusted.
  const std::string untrusted = outcome(probe(endpoint));
  EXPECT_NE(untrusted.find("SSL certificate problem"), std::string::npos) << untrusted;
  EXPECT_EQ(webhook_store_txn(*orch, endpoint["id"].get<std::string>())->draft.availability,
            orchestrate::WebhookAvailability::pending);

  state_->ca_file = front.ca_file().string();
  // A proxy in the environment is not used: it would refuse every connection.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // that variable.
    saved.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    ::setenv(name, "http://127.0.0.1:1", 1);
  }
  auto checked = probe(endpoint);
  // The environment is restored before the result is asserted. A failed ASSERT leaves the function
  // at once, and the changed proxy settings would then reach the tests that run after it.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) {
      ::setenv(names[i], saved[i]->c_str(), 1);
    } else {
      ::unsetenv(names[i]);
    }
  }
  ASSERT_TRUE(checked) << checked.error().full_text();
  // A public HTTPS base becomes "verified", where a loopback base becomes "local".
  EXPECT_EQ((*checked)["draft"]["availability"], "verified");
  EXPECT_EQ((*checked)["draft"]["verified_ms"], now_.load());
  const std::string sent = "POST /webhooks/v1/" + endpoint["id"].get<std::string>();
  // The untrusted handshake sent nothing.
  EXPECT_EQ(front.requests(), std::vector<std::string>{sent});
  // Two checks made two lookups. The second check also connected, so the connection uses the
  // addresses that were judged and does not look the name up again.
  EXPECT_EQ(looked_up, (std::vector<std::string>{"hooks.test", "hooks.test"}));
  const auto log = log_of(endpoint);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].state, orchestrate::DeliveryState::preview);
}

TEST_F(Webhooks, APreviewWhoseChallengeIsNoTokenIsTheSendersOwnBadRequest) {
  serve();
  const Json endpoint = set_up()["endpoint"];
  const std::string id = endpoint["id"];
  const auto credential = webhook_credential_new(*state_, endpoint["draft"]["id"].get<std::string>(), false);
  ASSERT_TRUE(credential);
  const WebhookSigningContext signer{id, endpoint["draft"]["id"], *credential};
  // All three bodies are signed with the draft's real credential, so they pass verification and
  // fail only on the challenge: one with spaces, one empty and one that is a number.
  for (std::string_view body : {R"({"challenge":"not a token"})", R"({"challenge":""})", R"({"challenge":1})"}) {
    auto answer = webhook_receive(*host, id, webhook_sign_request(signer, WebhookMode::preview, now_.load(), "c", body),
                                  body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, "400 Bad Request") << body;
    EXPECT_EQ(print_json(answer->body), R"({"error":"Invalid preview"})");
  }
  EXPECT_TRUE(log_of(endpoint).empty());
}

TEST_F(Webhooks, RequestsRefusedBeforeVerificationAreNotLogged) {
  serve();
  const Json endpoint = set_up()["endpoint"];
  const std::string id = endpoint["id"];
  const std::string draft = endpoint["draft"]["id"];
  const WebhookSigningContext signer{id, draft, *webhook_credential_new(*state_, draft, false)};
  const std::string body = R"({"inputs":{}})";
  // Always sends the outer body, which is also what the headers passed to it are signed over. The
  // last case signs another body and therefore calls the intake directly.
  auto receive = [&](std::vector<std::pair<std::string, std::string>> headers) {
    auto answer = webhook_receive(*host, id, headers, body);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? answer->status + " " + print_json(answer->body) : std::string();
  };
  const std::string unauthorized = R"(401 Unauthorized {"error":"Request not verified"})";
  // A delivery before any activation: there is no active connection.
  EXPECT_EQ(receive(webhook_sign_request(signer, WebhookMode::deliver, now_.load(), "e", body)), unauthorized);
  // A header given twice, in another case the second time.
  auto twice = webhook_sign_request(signer, WebhookMode::preview, now_.load(), "c", body);
  // Header names are compared without regard to case, so this is a second event header. It is
  // refused although both carry the same value.
  twice.emplace_back("X-QIV-Event", "c");
  EXPECT_EQ(receive(twice), unauthorized);
  // No mode, or one in capitals.
  auto modeless = webhook_sign_request(signer, WebhookMode::preview, now_.load(), "c", body);
  // The mode is the second header that webhook_sign_request returns; the capitals case below
  // changes the same position. A new order there would make both cases test some other header.
  modeless.erase(modeless.begin() + 1);
  EXPECT_EQ(receive(modeless), unauthorized);
  auto shouted = webhook_sign_request(signer, WebhookMode::preview, now_.load(), "c", body);
  shouted[1].second = "PREVIEW";
  EXPECT_EQ(receive(shouted), unauthorized);
  // Header names in any case are the same headers.
  auto mixed = webhook_sign_request(signer, WebhookMode::preview, now_.load(), "c0ffee", R"({"challenge":"c0ffee"})");
  for (auto& [name, value] : mixed) name[0] = 'X';
  auto answered = webhook_receive(*host, id, mixed, R"({"challenge":"c0ffee"})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, "200 OK");
  // This one entry is the good preview just above, which shows that none of the four refusals
  // before it was logged.
  ASSERT_EQ(log_of(endpoint).size(), 1u);
  EXPECT_EQ(log_of(endpoint)[0].state, orchestrate::DeliveryState::preview);
}

TEST_F(Webhooks, WithoutAnOrchestratorNoWebhookOperationRuns) {
  // The fixture's first host has an orchestrator, so it is closed and dropped before another is
  // opened without one. state_ still points into the old host and is not used again here.
  host->close();
  host.reset();
  open_host(false);
  for (K kind : {K::webhook_setup, K::webhook_get, K::webhook_probe}) {
    // The input is an empty object, so the refusal has to come before any of the operations reads
    // its input.
    EXPECT_EQ(outcome(run(ref(ResourceKind::project), kind, Json::object())), "this app runs a single agent");
  }
}

TEST(WebhookAddresses, ThePublicTable) {
  for (std::string_view text : {"192.0.0.9", "198.19.0.1", "100.127.255.255", "2001:1ff::1", "10.1.2.3", "127.0.0.1",
                                "0.0.0.0", "255.255.255.255", "::ffff:8.8.8.8", "2001:db8::1", "fe80::1", "::1"}) {
    EXPECT_FALSE(webhook_address_is_public(*IpAddress::parse(text))) << text;
  }
  for (std::string_view text : {"100.128.0.1", "198.20.0.1", "2001:200::1", "8.8.8.8", "2606:4700::1"}) {
    EXPECT_TRUE(webhook_address_is_public(*IpAddress::parse(text))) << text;
  }
}

TEST(WebhookEvents, ThePayloadIsCompactWithEveryObjectsKeysSorted) {
  auto events = webhook_event_from_delivery("acct", "a-1", R"( { "inputs" : { "b" : [ { "z":1, "a":2.50 } ], "a" : "x" } } )",
                                            7, "e.1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  const auto& e = events->front();
  // Keys are sorted at every depth, also inside lists, and 2.50 is written as 2.5. Equal inputs in
  // another order or spacing therefore give the same payload.
  EXPECT_EQ(e.payload, R"({"inputs":{"a":"x","b":[{"a":2.5,"z":1}]}})");
  EXPECT_EQ(e.key, "e.1");
  EXPECT_EQ(e.subject, "a-1");
  EXPECT_EQ(e.at, 7u);
  // A key given twice is refused and not settled by the last value, and text after the object is
  // refused as well.
  for (std::string_view bad : {R"({})", R"({"inputs":[]})", R"({"inputs":{},"x":1})", R"({"inputs":{},"inputs":{}})",
                               R"({"inputs":{}} x)"}) {
    EXPECT_FALSE(webhook_event_from_delivery("acct", "a-1", bad, 7, "e")) << bad;
  }
  EXPECT_TRUE(webhook_event_from_delivery("acct", "a-1", R"({"inputs":{}})", 7, "e"));
  // The same delivery as in the line before, with a blank account as the only difference, so the
  // account is what is refused.
  EXPECT_FALSE(webhook_event_from_delivery(" ", "a-1", R"({"inputs":{}})", 7, "e"));
}

}  // namespace
}  // namespace qiv::ui
