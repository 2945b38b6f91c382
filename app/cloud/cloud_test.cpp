// The cloud client, the models key, the integration tools and the account
// methods against the cloud stand-ins of cloud_test_support.hpp.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "app/cloud/cloud_keys.hpp"
#include "app/cloud/cloud_test_support.hpp"
#include "app/cloud/desktop_account.hpp"
#include "app/cloud/integrations.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/model/backends/backend_test_support.hpp"
#include "qiv/testing/fake_google/fake_google.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/percent.hpp"
#include "qiv/ui/app/devirir_app_test_support.hpp"

namespace qiv::app {
namespace {

using namespace cloud_test;

// Drives the cloud client through a scripted server and the fixture's secret store, environment,
// clock and browser opener, and checks what comes back as well as what was sent and stored. The
// key check turns a signed-in account into a stored key and the model endpoint "qiv". An
// integration run binds a turn, executes in it and releases it. The account and cloud methods are
// called by name through a DevirirApp, where a sign-in keeps a loopback receiver open until it is
// cancelled or replaced. Later handlers replace earlier ones, so many tests change the cloud's
// answer between calls.
TEST_F(Cloud, ErrorAnswersReadAsThePersonsMessages) {
  struct Case {
    Reply reply;
    std::string code;
    std::string message;
  };
  // A message in the error object is shown as it is. A body that is not JSON, an error that is
  // plain text and an error without a message all fall back to the sentence with the status. The
  // last row shows that a code is kept even when the message is absent.
  const std::vector<Case> cases = {
      {Reply::whole(503, "try later"), "", "QIV Cloud answered 503. Try again in a moment."},
      {json_reply(502, Json{{"error", "broken"}}), "", "QIV Cloud answered 502. Try again in a moment."},
      {cloud_refusal(409, "busy", "Your runtime is busy."), "busy", "Your runtime is busy."},
      {json_reply(400, Json{{"error", {{"code", "x"}}}}), "x", "QIV Cloud answered 400. Try again in a moment."},
  };
  auto cloud = client();
  for (const auto& c : cases) {
    server.on("GET", "/v1/balance", [&](const RecordedRequest&) { return c.reply; });
    auto answer = cloud_request(cloud, "GET", "/v1/balance");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, c.message);
    // cloud_send gives the same message but no code, even for the "busy" answer, where
    // cloud_request has one.
    auto sent = cloud_send(cloud, "GET", "/v1/balance");
    EXPECT_FALSE(sent.error().code.has_value());
    EXPECT_EQ(sent.error().message, c.message);
  }
  // The bearer is the account's, the address the trimmed base with the path.
  const auto last = server.requests().back();
  EXPECT_EQ(last.target, "/v1/balance");
  EXPECT_EQ(last.header("Authorization"), "Bearer at-1");

  const auto before = server.requests().size();
  auto signed_out = cloud_request(client(false), "GET", "/v1/balance");
  ASSERT_FALSE(signed_out.has_value());
  EXPECT_EQ(signed_out.error().message, "Not signed in.");
  EXPECT_TRUE(signed_out.error().not_signed_in);
  // An unchanged count shows that the call was refused before anything was sent.
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(Cloud, TheKeyCheckKeepsAListedKeyAndElseMakesOne) {
  struct Case {
    std::optional<std::string> stored;   // the stored key's JSON text
    Json listed;                         // the answer to GET /v1/keys
    std::optional<std::string> computer; // COMPUTERNAME; none: unset
    Json made;                           // the answer to POST /v1/keys
    std::optional<std::string> name;     // the name asked for; none: nothing made
    std::string key;                     // the key "qiv" holds afterwards; "" none
    Json event_error;
  };
  const std::string forty(40, 'w');
  // In order: a stored key the cloud still lists is kept; one it no longer lists is replaced; with
  // no computer name the key is asked for as "This computer"; a name of forty letters is sent
  // whole; an answer without a key installs nothing; and a stored text without a key counts as no
  // key.
  const std::vector<Case> cases = {
      {R"({"id":"k2","key":"sk-2"})", Json{{"keys", {{{"id", "k1"}}, {{"id", "k2"}}}}}, "Studio", nullptr,
       std::nullopt, "sk-2", nullptr},
      {R"({"id":"k2","key":"sk-2"})", Json{{"keys", Json::array()}}, "Studio", Json{{"id", "k3"}, {"key", "sk-3"}},
       "Studio", "sk-3", nullptr},
      {std::nullopt, nullptr, std::nullopt, Json{{"id", "k4"}, {"key", "sk-4"}}, "This computer", "sk-4", nullptr},
      {std::nullopt, nullptr, forty, Json{{"id", "k5"}, {"key", "sk-5"}}, forty, "sk-5", nullptr},
      {std::nullopt, nullptr, "Studio", Json{{"id", "k6"}}, "Studio", "",
       "QIV Cloud did not return a key. Try again in a moment."},
      {R"({"id":"k7"})", nullptr, "Studio", Json{{"id", "k8"}, {"key", "sk-8"}}, "Studio", "sk-8", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("none"));
    // The endpoint and the secret outlive a row. Left in place, the previous row's key could pass
    // for this row's result.
    model::named_endpoint_remove(kCloudEndpointName);
    secrets->values.erase(std::string(kCloudKeySecret));
    if (c.stored) secrets->values[std::string(kCloudKeySecret)] = *c.stored;
    if (c.computer) {
      env.set("COMPUTERNAME", *c.computer);
    } else {
      env.set("COMPUTERNAME", " ");  // blank: no name
    }
    std::vector<Json> bodies;
    server.on("GET", "/v1/keys", [&](const RecordedRequest&) { return json_reply(200, c.listed); });
    server.on("POST", "/v1/keys", [&](const RecordedRequest& r) {
      bodies.push_back(Json::parse(r.body));
      return json_reply(200, c.made);
    });
    ui::HostEventHub* no_hub = nullptr;
    cloud_key_check(client(), no_hub, {});
    if (c.name) {
      // Exactly one key is asked for. A second request would leave a spare key with the cloud.
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0], Json({{"name", *c.name}}));
    } else {
      EXPECT_TRUE(bodies.empty());
    }
    const auto endpoint = model::named_endpoint_find(kCloudEndpointName, env);
    // An empty expected key stands for a failed making, after which no endpoint may be left
    // behind.
    if (c.key.empty()) {
      EXPECT_FALSE(endpoint.has_value());
    } else {
      ASSERT_TRUE(endpoint.has_value());
      EXPECT_EQ(endpoint->api_key, c.key);
      EXPECT_EQ(endpoint->label, "QIV");
      EXPECT_EQ(endpoint->base_url, models.url("/v1"));
    }
  }
}

TEST_F(Cloud, SignedOutTheCheckAndTheLaunchCheckRemoveTheCloudSecrets) {
  secrets->values[std::string(kCloudKeySecret)] = R"({"id":"k1","key":"sk-1"})";
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"rt"})";
  auto cloud = client(false);
  // The endpoint comes back from the stored key alone, without asking the cloud or looking for an
  // account. The check that follows therefore has something to remove.
  cloud_models_endpoint_restore(cloud);
  ASSERT_TRUE(model::named_endpoint_find(kCloudEndpointName, env).has_value());
  cloud_key_check(cloud, nullptr, {});
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
  EXPECT_FALSE(secrets->has(kCloudRuntimeSecret));
  EXPECT_FALSE(model::named_endpoint_find(kCloudEndpointName, env).has_value());
  // The whole clean-up is local: with no account there is no bearer to send.
  EXPECT_EQ(cloud_requests(), 0u);
}

TEST_F(Cloud, TheEndpointQivReachesTheGatewayWithTheKeyAsBearer) {
  qiv::testing::FakeOpenAiService gateway("sk-live");
  // The added slash shows that a models address may end in one.
  env.set("QIV_MODELS_URL", gateway.base_url() + "/");
  server.on("POST", "/v1/keys", [](const RecordedRequest&) { return json_reply(200, Json{{"id", "k1"}, {"key", "sk-live"}}); });
  // The key check has to come before the factory is filled, because it registers the endpoint that
  // install_named_endpoints hands on.
  cloud_key_check(client(), nullptr, {});
  model::ProviderFactory factory(env);
  model::install_named_endpoints(factory, env);
  // The answer is set before the model is asked, so the reply's text can only have come through
  // this gateway.
  gateway.answer({.text = {"from the cloud"}});
  auto cloud_model = factory.create("qiv", "fast");
  ASSERT_TRUE(cloud_model) << cloud_model.error().message;
  auto reply = (*cloud_model)->ask("", model::backend_testing::kAsk, {}, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "from the cloud");
  // The gateway gets the key the cloud made and not the account's own bearer, "at-1".
  EXPECT_EQ(gateway.requests().at(0).header("authorization"), "Bearer sk-live");
}

TEST_F(Cloud, ABadModelsAddressIsSaidOnStandardError) {
  // Only the scheme is wrong here; the address is otherwise well formed.
  env.set("QIV_MODELS_URL", "ftp://models.example");
  ::testing::internal::CaptureStderr();
  cloud_models_endpoint_install(client(), "sk-1");
  const auto said = ::testing::internal::GetCapturedStderr();
  // The whole output is compared, so one line is said and nothing else.
  EXPECT_EQ(said, "qiv-desktop: QIV models: not an http(s) URL: ftp://models.example\n");
}

TEST_F(Cloud, BalanceAndCredit) {
  auto signed_out = client(false);
  // Signed out, the balance is null rather than an error, and nothing is sent.
  EXPECT_EQ(devirir_cloud_balance(signed_out, context), Json({{"balance", nullptr}}));
  EXPECT_EQ(cloud_requests(), 0u);
  auto cloud = client();
  server.on("GET", "/v1/balance", [](const RecordedRequest&) { return json_reply(200, Json{{"text", "$4.20"}}); });
  EXPECT_EQ(devirir_cloud_balance(cloud, context), Json({{"balance", "$4.20"}}));
  server.on("GET", "/v1/balance", [](const RecordedRequest&) { return json_reply(200, Json{{"text", 4}}); });
  // The balance has to be text: the number 4 becomes null and not "4".
  EXPECT_EQ(devirir_cloud_balance(cloud, context), Json({{"balance", nullptr}}));
  server.on("POST", "/v1/credit", [](const RecordedRequest&) { return json_reply(200, Json{{"url", "file:///etc/passwd"}}); });
  // The fixture's opener would accept the address, so the real one is put in for this check.
  seams->open_url = cloud_default_seams()->open_url;  // the real opener refuses what is not a web address
  EXPECT_EQ(devirir_add_credit(cloud, context), ui::DevirirResult(std::unexpected(std::string(kBrowserRefused))));
  server.on("POST", "/v1/credit", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  // Without an address in the answer there is nothing to open, and the person gets a message of
  // its own for that.
  EXPECT_EQ(devirir_add_credit(cloud, context),
            ui::DevirirResult(std::unexpected(std::string("QIV Cloud did not return a payment page."))));
}

TEST_F(Cloud, IntegrationToolsExistOnlyWhileSignedIn) {
  EXPECT_TRUE(IntegrationToolSource(client(false)).adapters().empty());
  auto cloud = client();
  // Before the account is first asked for, the store is not read.
  EXPECT_TRUE(IntegrationToolSource(cloud).adapters().empty());
  // The first use loads the account from the store. Before it, even a client that has an account
  // offers no tools.
  cloud_first_use(cloud);
  const auto adapters = IntegrationToolSource(cloud).adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]->namespace_name(), "integration");
  const auto descriptors = adapters[0]->descriptors();
  ASSERT_EQ(descriptors.size(), 2u);
  // The run tool is the second descriptor, and the order of its required fields is part of the
  // comparison.
  EXPECT_EQ(print_json(descriptors[1].input_schema["required"]), R"(["connection","offer","operation","arguments"])");
  // A run acts on an outside account, so the person is asked before each one.
  EXPECT_TRUE(descriptors[1].ask_each_time);
  EXPECT_FALSE(IntegrationTools(client(false)).health({}).ok);
}

TEST_F(Cloud, IntegrationRunBindsExecutesAndReleasesOneTurn) {
  auto cloud = client();
  IntegrationTools tools(cloud);
  // The blank-free slash in "c/1" is deliberate: the connection travels in the body, where it must
  // stay as it is.
  const Json good{{"connection", "c/1"}, {"offer", "mail"}, {"operation", "send"}, {"arguments", Json::object()}};
  runtime::CallContext cx;
  // All calls below share this invocation, which is what makes the nonces comparable at the end.
  cx.invocation = "inv-1";
  // Input checks send nothing.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {Json{{"connection", ""}, {"offer", "mail"}, {"operation", "send"}, {"arguments", Json::object()}},
       "connection is required"},
      {Json{{"connection", "c"}, {"operation", "send"}, {"arguments", Json::object()}}, "offer is required"},
      {Json{{"connection", "c"}, {"offer", "mail"}, {"operation", "send"}, {"arguments", Json::array()}},
       "arguments must be an object"},
      {Json{{"connection", "c"}, {"offer", "mail"}, {"operation", "send"}}, "arguments must be an object"},
  };
  for (const auto& [input, detail] : refusals) {
    auto refused = tools.call("integration.run", input, cx);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ToolError::bad_input("integration.run", detail));
  }
  // The checks run before the bind, so bad input never takes up a turn.
  EXPECT_EQ(cloud_requests(), 0u);

  // A bind without a text turn: no execute, no release.
  server.on("POST", "/v1/plugins/turns", [](const RecordedRequest&) { return json_reply(200, Json{{"turn", 7}}); });
  // A turn of 7 is a number and not text, so it does not count as bound.
  EXPECT_EQ(tools.call("integration.run", good, cx).error(), ToolError::tool("QIV Cloud did not bind this action."));
  EXPECT_EQ(asked("POST", "/v1/plugins/execute"), 0u);

  // A failed execute still releases the turn.
  server.on("POST", "/v1/plugins/turns", [](const RecordedRequest&) { return json_reply(200, Json{{"turn", "t/9"}}); });
  server.on("POST", "/v1/plugins/execute",
            [](const RecordedRequest&) { return cloud_refusal(409, "stale", "The connection needs signing in again."); });
  server.on("DELETE", "/v1/plugins/turns/t%2F9", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  // The person sees the reason the execute failed; the release that follows does not cover it up.
  EXPECT_EQ(tools.call("integration.run", good, cx).error(),
            ToolError::tool("The connection needs signing in again."));
  // The turn's slash is encoded in the path, so "t/9" is released as t%2F9.
  EXPECT_EQ(asked("DELETE", "/v1/plugins/turns/t%2F9"), 1u);

  // An unknown effect is kept as an unconfirmed one that may not be retried.
  server.on("POST", "/v1/plugins/execute",
            [](const RecordedRequest&) { return json_reply(200, Json{{"state", "effect_unknown"}, {"id", 3}}); });
  // The call itself succeeds, because the cloud did answer. The doubt is carried by the effect
  // beside the value.
  auto unknown = tools.call("integration.run", good, cx);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->value, Json({{"state", "effect_unknown"}, {"id", 3}}));
  ASSERT_TRUE(unknown->effect.has_value());
  // The effect's id is built from the turn, which ties it to this one run.
  EXPECT_EQ(unknown->effect->id, "integration:t/9");
  EXPECT_EQ(unknown->effect->state, ExternalEffectState::unconfirmed);
  // The action may already have happened, and a retry could do it a second time.
  EXPECT_FALSE(unknown->effect->retry_allowed);
  // Every bind of the one invocation sent the same nonce.
  std::set<std::string> nonces;
  for (const auto& request : server.requests()) {
    if (request.path() == "/v1/plugins/turns" && request.method == "POST") nonces.insert(request.body);
  }
  // Three binds were made above, and a set of their bodies holds one entry only if all three are
  // the same.
  EXPECT_EQ(nonces.size(), 1u);
  // The release normally comes last, which puts the execute one before it.
  const auto execute = server.requests().back().method == "DELETE" ? server.requests()[server.requests().size() - 2]
                                                                    : server.requests().back();
  EXPECT_EQ(Json::parse(execute.body).contains("turn"), true);
  // The input's "connection" goes out as "binding", and the turn and the invocation are added to
  // what the caller gave.
  EXPECT_EQ(print_json(Json::parse(execute.body)),
            R"({"turn":"t/9","binding":"c/1","offer":"mail","operation":"send","invocation":"inv-1","arguments":{}})");
  // The turns' own request carries no turn.
  for (const auto& request : server.requests()) {
    if (request.path() == "/v1/plugins/turns") {
      EXPECT_FALSE(Json::parse(request.body).contains("turn"));
    }
  }
}

// Two first runs at once: the first to read the salt waits for the second
// to read too; with the salt made under one lock the second cannot, and the
// first goes on alone after the wait.
TEST_F(Cloud, TwoFirstRunsAtOnceMakeOneSalt) {
  auto cloud = client();
  std::mutex mutex;
  std::condition_variable both;
  int reads = 0;
  secrets->on_get = [&](std::string_view name) {
    // Other secrets may be read on the way. Returning at once keeps those reads out of the count
    // and the wait.
    if (name != kTurnSaltSecret) return;
    std::unique_lock lock(mutex);
    ++reads;
    both.notify_all();
    // The wait gives up the mutex while it sleeps, so the other thread can count its read. The
    // time limit is needed because, with the salt made under one lock, that second read cannot
    // come until this one has returned.
    both.wait_for(lock, 300ms, [&] { return reads >= 2; });
  };
  // std::launch::async gives each call a thread of its own. A deferred call would only run at
  // get(), one after the other, and nothing would overlap.
  auto first = std::async(std::launch::async, [&] { return integration_turn_salt(cloud); });
  auto second = std::async(std::launch::async, [&] { return integration_turn_salt(cloud); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // Without the lock both runs would find no salt and each store its own, giving two puts and two
  // different values.
  EXPECT_EQ(secrets->puts[std::string(kTurnSaltSecret)], 1);
  EXPECT_EQ(a->size(), 43u);
  // The nonce is a digest of the salt, a colon and the invocation, so the same invocation gives
  // the same nonce as long as the salt is kept.
  EXPECT_EQ(turn_nonce("s", "i"), sha256_hex("s:i"));
}

TEST_F(Cloud, PluginMethodsCheckTheirInputAndEncodeTheId) {
  auto cloud = client();
  EXPECT_EQ(devirir_plugins_connect(cloud, context, Json::object()).error(), "Choose an integration.");
  // An id that is a number is treated like an absent one.
  EXPECT_EQ(devirir_plugins_disconnect(cloud, context, Json{{"id", 4}}).error(), "Choose a connection.");
  server.on("DELETE", "/v1/plugins/connections/a%2Fb", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  // The slash in the id must be encoded, or the path would name a different resource.
  EXPECT_EQ(devirir_plugins_disconnect(cloud, context, Json{{"id", "a/b"}}), ui::DevirirResult(Json::object()));
  server.on("POST", "/v1/plugins/connections",
            [](const RecordedRequest&) { return json_reply(200, Json{{"openUrl", "https://connect.example/x"}}); });
  // The address is both opened in the browser and returned to the caller.
  EXPECT_EQ(devirir_plugins_connect(cloud, context, Json{{"offer", "mail"}}),
            ui::DevirirResult(Json{{"openUrl", "https://connect.example/x"}}));
  EXPECT_EQ(opened.back(), "https://connect.example/x");
  browser_works = false;
  // The cloud has made the connection by now, but without a browser the person cannot finish it,
  // so the method reports an error instead of the address.
  EXPECT_EQ(devirir_plugins_connect(cloud, context, Json{{"offer", "mail"}}).error(), kBrowserRefused);
}

TEST_F(Cloud, TheAccountAndCloudMethodsAreRegisteredInTheirOrder) {
  const std::vector<std::string> account{"devirir.account",      "devirir.account_sign_in", "devirir.account_cancel",
                                         "devirir.phone_qr",     "devirir.manage_account",  "devirir.account_sign_out"};
  const std::vector<std::string> cloud{
      "devirir.plugins_catalog", "devirir.plugins_connections", "devirir.plugins_connect", "devirir.plugins_disconnect",
      "devirir.cloud",           "devirir.cloud_place",         "devirir.cloud_open",      "devirir.cloud_copy",
      "devirir.cloud_copy_stop", "devirir.cloud_copy_clear",    "devirir.add_credit"};
  ui::DevirirApp accounts{ui::HostConfig{}};
  devirir_account_methods_register(accounts, client(false));
  // A new app has no methods of its own, so the list holds just what was registered, in order.
  EXPECT_EQ(accounts.method_names(), account);
  ui::DevirirApp clouds{ui::HostConfig{}};
  cloud_methods_register(clouds, client(false));
  cloud_methods_register(clouds, client(false));  // twice: one handler per name
  EXPECT_EQ(clouds.method_names(), cloud);

  // The desktop's table: the cloud's eleven, then the account's six, last,
  // and every one answered by its own handler rather than a placeholder.
  ui::DevirirApp desktop{ui::HostConfig{}};
  // This gives the app the desktop's table before any handler is registered. The names then
  // already have their places.
  dress_desktop_app(desktop, ui::LaunchOptions{});
  // The account's methods are registered first here and still come last in the table, so the place
  // does not depend on the order of registration.
  devirir_account_methods_register(desktop, client(false));
  cloud_methods_register(desktop, client(false));
  std::vector<std::string> tail = cloud;
  tail.insert(tail.end(), account.begin(), account.end());
  const auto& names = desktop.method_names();
  // Without this check the subtraction below could reach in front of the first name.
  ASSERT_GE(names.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(tail.size()), names.end()), tail);
  EXPECT_EQ(ui::testing::run_method(desktop, "devirir.phone_qr", context, Json::object()), ui::DevirirResult(Json()));
}

TEST_F(Cloud, TheAccountMethods) {
  ui::DevirirApp app{ui::HostConfig{}};
  auto cloud = client(false);
  devirir_account_methods_register(app, cloud);
  cloud_methods_register(app, cloud);
  // Six account methods and eleven cloud methods.
  EXPECT_EQ(app.method_names().size(), 17u);
  const Json signed_out{{"state", "signed_out"}, {"waiting", false}, {"soon", false}, {"mobileError", nullptr}};
  // The stored key serves as a witness: it disappears only when a check has really run.
  secrets->values[std::string(kCloudKeySecret)] = R"({"id":"k1","key":"sk-1"})";
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account", context, Json::object()), ui::DevirirResult(signed_out));
  EXPECT_TRUE(secrets->has(kCloudKeySecret));  // {} asks nothing and deletes nothing
  // "check" has to be the boolean true. The text "yes" is treated as if it were not there.
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account", context, Json{{"check", "yes"}}),
            ui::DevirirResult(signed_out));
  EXPECT_TRUE(secrets->has(kCloudKeySecret));
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account", context, Json{{"check", true}}),
            ui::DevirirResult(signed_out));
  // With a real check and no account, the cloud's secrets are removed, as in the launch check
  // above.
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account_cancel", context, Json::object()),
            ui::DevirirResult(signed_out));
  EXPECT_EQ(ui::testing::run_method(app, "devirir.phone_qr", context, Json::object()), ui::DevirirResult(Json()));
  EXPECT_EQ(ui::testing::run_method(app, "devirir.manage_account", context, Json::object()),
            ui::DevirirResult(Json::object()));
  EXPECT_EQ(opened.back(), server.url("") + "/account");
  browser_works = false;
  EXPECT_EQ(ui::testing::run_method(app, "devirir.manage_account", context, Json::object()).error(), kBrowserRefused);
  // A browser that cannot start: nothing waits and nothing stays listening.
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account_sign_in", context, Json::object()).error(), kBrowserRefused);
  // The failed sign-in must not leave the state at waiting, or the person would wait for a browser
  // that never opened.
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account", context, Json::object())->at("waiting"), false);
}

// The loopback address a sign-in address sends the browser back to.
std::string redirect_of(std::string_view address) {
  // An address without the parameter gives an empty text, which fails the caller's check of the
  // prefix.
  const auto at = address.find("redirect_uri=");
  if (at == std::string_view::npos) return {};
  // 13 is the length of "redirect_uri=".
  auto value = address.substr(at + 13);
  // The value ends at the next "&" or at the end of the text, since substr accepts npos as a
  // length. So "redirect_uri=a%2Fb&state=x" gives "a/b".
  return qiv::testing::percent_decoded(value.substr(0, value.find('&')));
}

TEST_F(Cloud, ANewSignInStopsTheOneBeforeAndAFailedOneLeavesNothingListening) {
  ui::DevirirApp app{ui::HostConfig{}};
  devirir_account_methods_register(app, client(false));
  auto first = ui::testing::run_method(app, "devirir.account_sign_in", context, Json::object());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->at("waiting"), true);
  // Taken now, because the next sign-in adds its own address behind this one.
  const auto first_back = redirect_of(opened.back());
  ASSERT_TRUE(first_back.starts_with("http://127.0.0.1:")) << opened.back();
  // The receiver answers while it waits (a request without a code: 404).
  EXPECT_NE(qiv::testing::loopback_exchange("GET", first_back + "?nothing=1"), "");
  EXPECT_TRUE(opened.back().find("state=") != std::string::npos);

  auto second = ui::testing::run_method(app, "devirir.account_sign_in", context, Json::object());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("waiting"), true);
  // An empty exchange means nobody answered: the first receiver was closed when the second sign-in
  // began.
  EXPECT_EQ(qiv::testing::loopback_exchange("GET", first_back + "?nothing=1"), "");
  const auto second_back = redirect_of(opened.back());
  EXPECT_NE(qiv::testing::loopback_exchange("GET", second_back + "?nothing=1"), "");

  // A sign-out leaves the sign-in running, and answers without waiting.
  auto out = ui::testing::run_method(app, "devirir.account_sign_out", context, Json::object());
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->at("state"), "signed_out");
  // The answer says nothing is waiting although the receiver is still open, as the next exchange
  // shows.
  EXPECT_EQ(out->at("waiting"), false);
  EXPECT_NE(qiv::testing::loopback_exchange("GET", second_back + "?nothing=1"), "");

  // Cancelling, unlike signing out, closes the receiver.
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account_cancel", context, Json::object())->at("waiting"), false);
  EXPECT_EQ(qiv::testing::loopback_exchange("GET", second_back + "?nothing=1"), "");

  browser_works = false;
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account_sign_in", context, Json::object()).error(), kBrowserRefused);
  EXPECT_EQ(qiv::testing::loopback_exchange("GET", redirect_of(opened.back()) + "?nothing=1"), "");
  EXPECT_EQ(ui::testing::run_method(app, "devirir.account", context, Json::object())->at("waiting"), false);
}

TEST_F(Cloud, TheLaunchCheckKeepsAnOfflineAccountAndForgetsOneThe401Ends) {
  ui::DevirirApp app{ui::HostConfig{}};
  auto cloud = client();
  devirir_account_methods_register(app, cloud);
  // A 503 says nothing about the account, so the check leaves it signed in and only reports the
  // trouble.
  server.on("GET", "/v1/me", [](const RecordedRequest&) { return Reply::whole(503, "later"); });
  ::testing::internal::CaptureStderr();
  auto checked = ui::testing::run_method(app, "devirir.account", context, Json{{"check", true}});
  const auto said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->at("state"), "signed_in");
  // rfind with position 0 tests the beginning only, so the rest of the line is left open.
  EXPECT_EQ(said.rfind("qiv-desktop: account: the account service answered 503 Service Unavailable", 0), 0u) << said;
  server.on("GET", "/v1/me", [](const RecordedRequest&) { return json_reply(401, Json::object()); });
  // Stored only now, so its removal can be laid to the 401 and not to the check before it.
  secrets->values[std::string(kCloudKeySecret)] = R"({"id":"k1","key":"sk-1"})";
  // A 401 is the service's own verdict: the account is forgotten and the cloud key goes with it.
  checked = ui::testing::run_method(app, "devirir.account", context, Json{{"check", true}});
  EXPECT_EQ(checked->at("state"), "signed_out");
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
}

TEST_F(Cloud, SignOutRevokesTheCloudsTokensThenForgetsTheAccount) {
  ui::DevirirApp app{ui::HostConfig{}};
  auto cloud = client();
  devirir_account_methods_register(app, cloud);
  // The slash in the key's id has to appear as %2F in the path of its revocation.
  secrets->values[std::string(kCloudKeySecret)] = R"({"id":"k/1","key":"sk-1"})";
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"rt"})";
  // The first revocation fails on purpose. The sign-out must report it and still go on to the key
  // and the account.
  server.on("DELETE", "/v1/runtime/tokens/Studio%200a0a0a", [](const RecordedRequest&) { return Reply::whole(500, "x"); });
  server.on("DELETE", "/v1/keys/k%2F1", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  ::testing::internal::CaptureStderr();
  auto out = ui::testing::run_method(app, "devirir.account_sign_out", context, Json::object());
  const auto said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->at("state"), "signed_out");
  EXPECT_EQ(said, "qiv-desktop: cloud runtime: the token was not revoked: QIV Cloud answered 500. Try again in a "
                  "moment.\n");
  EXPECT_EQ(asked("DELETE", "/v1/keys/k%2F1"), 1u);
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
  // The runtime's token is forgotten here even though the cloud did not revoke it.
  EXPECT_FALSE(secrets->has(kCloudRuntimeSecret));
  // The account is stored under a name that includes the service's address.
  EXPECT_FALSE(secrets->has("account:" + server.url("")));
  EXPECT_EQ(asked("POST", "/revoke"), 1u);
  // The order: the cloud's tokens while the account still gives a bearer,
  // the service's revocation last.
  const auto requests = server.requests();
  EXPECT_EQ(requests.back().path(), "/revoke");

  // A copy that keeps running is asked to stop and given 15 seconds.
  auto copying = client();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // A stop flag in the shared state makes a copy look as if it were running, and nothing here ever
  // ends it, so the sign-out has to use up its whole wait. The lock is held for this statement
  // only and is free again when the sign-out needs it.
  copying.copy->lock()->stop = stop_flag;
  ui::DevirirApp third{ui::HostConfig{}};
  devirir_account_methods_register(third, copying);
  const auto began = clock->now();
  ASSERT_TRUE(ui::testing::run_method(third, "devirir.account_sign_out", context, Json::object()).has_value());
  // The sign-out sets the flag it was given, which is how a running copy learns that it should
  // stop.
  EXPECT_TRUE(stop_flag->load());
  EXPECT_GE(clock->now() - began, 15s);
  // The upper bound shows that the wait ends soon after its limit, and that the sign-out succeeds
  // although the copy never stopped.
  EXPECT_LT(clock->now() - began, 16s);
  // Taking the flag away again means the copy no longer counts as running.
  copying.copy->lock()->stop.reset();

  // The store refusing: still signed in.
  auto again = client();
  ui::DevirirApp second{ui::HostConfig{}};
  devirir_account_methods_register(second, again);
  // From here on the store keeps what it has, as a locked keyring would.
  secrets->refuse_removal = true;
  EXPECT_EQ(ui::testing::run_method(second, "devirir.account_sign_out", context, Json::object()).error(),
            "The system keychain refused: the keyring is locked");
  // The account is dropped only once the store has let go of it. Otherwise the person would look
  // signed out while the account was still stored.
  EXPECT_TRUE(account::account_state_locked_get_b(*again.account).has_value());
}


}  // namespace
}  // namespace qiv::app
