// The cloud client, the models key, the integration tools, the cloud runtime
// and the account methods against a loopback stand-in that is both the
// account service (discovery and the refresh grant) and the cloud API,
// counting what reaches it; and Copy to Cloud into a stand-in runtime and a
// served one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <set>
#include <future>
#include <map>
#include <mutex>

#include "app/builder.hpp"
#include "app/cloud/cloud_client.hpp"
#include "app/cloud/cloud_copy.hpp"
#include "app/cloud/cloud_keys.hpp"
#include "app/cloud/cloud_runtime.hpp"
#include "app/cloud/desktop_account.hpp"
#include "app/cloud/integrations.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/model/backends/backend_test_support.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/fake_google/fake_google.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/percent.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/serve/program_test_support.hpp"

namespace qiv::app {
namespace {

using namespace std::chrono_literals;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;

class MemorySecrets final : public connect::SecretBackend {
 public:
  std::expected<std::optional<std::string>, connect::ConnectError> get(std::string_view name) override {
    if (on_get) on_get(name);
    std::lock_guard lock(mutex);
    const auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  std::expected<void, connect::ConnectError> put(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mutex);
    ++puts[std::string(name)];
    values.insert_or_assign(std::string(name), std::string(value));
    return {};
  }
  std::expected<void, connect::ConnectError> remove(std::string_view name) override {
    std::lock_guard lock(mutex);
    if (refuse_removal) return std::unexpected(connect::secrets_error("the keyring is locked"));
    values.erase(std::string(name));
    return {};
  }
  std::string where() override { return "in memory"; }
  bool has(std::string_view name) {
    std::lock_guard lock(mutex);
    return values.contains(std::string(name));
  }

  std::mutex mutex;
  std::map<std::string, std::string> values;
  std::map<std::string, int> puts;
  std::function<void(std::string_view)> on_get;
  bool refuse_removal = false;
};

Reply json_reply(unsigned status, const Json& body) {
  return Reply::whole(status, print_json(body), {{"Content-Type", "application/json"}});
}

Reply cloud_refusal(unsigned status, std::string_view code, std::string_view message) {
  return json_reply(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    server.on("GET", "/.well-known/openid-configuration", [this](const RecordedRequest&) {
      return json_reply(200, Json{{"issuer", server.url("")},
                                  {"authorization_endpoint", server.url("/authorize")},
                                  {"token_endpoint", server.url("/token")},
                                  {"revocation_endpoint", server.url("/revoke")}});
    });
    server.on("POST", "/token", [](const RecordedRequest&) {
      return json_reply(200, Json{{"access_token", "at-1"}, {"expires_in", 3600}});
    });
    server.on("POST", "/revoke", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
    env.set("QIV_CLOUD_API_URL", server.url("") + "//");
    env.set("QIV_MODELS_URL", models.url("/v1"));
    env.set("COMPUTERNAME", "Studio");
    seams->open_url = [this](std::string_view address) {
      opened.emplace_back(address);
      return browser_works;
    };
    seams->navigate = [this](const std::string& address, std::string_view) -> std::expected<void, std::string> {
      navigated.push_back(address);
      return {};
    };
    seams->clock = clock;
  }
  void TearDown() override { model::named_endpoint_remove(kCloudEndpointName); }

  // Signed in when `saved`: the record is in the store before the account opens.
  CloudClient client(bool saved = true) {
    secrets->values.erase("account:" + server.url(""));
    if (saved) {
      secrets->values["account:" + server.url("")] =
          R"({"refresh_token":"rt-1","profile":{"id":"p1","email":"pat@example.com","name":"Pat","image":null,"entitlements":[]}})";
    }
    auto account = account::AccountState::create(
        account::AccountConfig{.account_url = server.url(""), .audience = "https://api.example", .client_id = "qiv-desktop"},
        secrets);
    return cloud_client_new(account, secrets, home.path(), true, seams, &env);
  }
  std::size_t asked(std::string_view method, std::string_view path) {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.method == method && request.path() == path;
    return n;
  }
  std::size_t cloud_requests() {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path().starts_with("/v1/");
    return n;
  }

  qiv::testing::FakeHttpServer server;
  qiv::testing::FakeHttpServer models;
  qiv::testing::TempDir home;
  model::MapEnvironment env;
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CloudSeams> seams = std::make_shared<CloudSeams>();
  std::vector<std::string> opened;
  std::vector<std::string> navigated;
  bool browser_works = true;
  ui::DevirirCallContext context{};
};

TEST_F(Cloud, ErrorAnswersReadAsThePersonsMessages) {
  struct Case {
    Reply reply;
    std::string code;
    std::string message;
  };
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
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_EQ(bodies[0], Json({{"name", *c.name}}));
    } else {
      EXPECT_TRUE(bodies.empty());
    }
    const auto endpoint = model::named_endpoint_find(kCloudEndpointName, env);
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
  cloud_models_endpoint_restore(cloud);
  ASSERT_TRUE(model::named_endpoint_find(kCloudEndpointName, env).has_value());
  cloud_key_check(cloud, nullptr, {});
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
  EXPECT_FALSE(secrets->has(kCloudRuntimeSecret));
  EXPECT_FALSE(model::named_endpoint_find(kCloudEndpointName, env).has_value());
  EXPECT_EQ(cloud_requests(), 0u);
}

TEST_F(Cloud, TheEndpointQivReachesTheGatewayWithTheKeyAsBearer) {
  qiv::testing::FakeOpenAiService gateway("sk-live");
  env.set("QIV_MODELS_URL", gateway.base_url() + "/");
  server.on("POST", "/v1/keys", [](const RecordedRequest&) { return json_reply(200, Json{{"id", "k1"}, {"key", "sk-live"}}); });
  cloud_key_check(client(), nullptr, {});
  model::ProviderFactory factory(env);
  model::install_named_endpoints(factory, env);
  gateway.answer({.text = {"from the cloud"}});
  auto cloud_model = factory.create("qiv", "fast");
  ASSERT_TRUE(cloud_model) << cloud_model.error().message;
  auto reply = (*cloud_model)->ask("", model::backend_testing::kAsk, {}, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "from the cloud");
  EXPECT_EQ(gateway.requests().at(0).header("authorization"), "Bearer sk-live");
}

TEST_F(Cloud, ABadModelsAddressIsSaidOnStandardError) {
  env.set("QIV_MODELS_URL", "ftp://models.example");
  ::testing::internal::CaptureStderr();
  cloud_models_endpoint_install(client(), "sk-1");
  const auto said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "qiv-desktop: QIV models: not an http(s) URL: ftp://models.example\n");
}

TEST_F(Cloud, BalanceAndCredit) {
  auto signed_out = client(false);
  EXPECT_EQ(devirir_cloud_balance(signed_out, context), Json({{"balance", nullptr}}));
  EXPECT_EQ(cloud_requests(), 0u);
  auto cloud = client();
  server.on("GET", "/v1/balance", [](const RecordedRequest&) { return json_reply(200, Json{{"text", "$4.20"}}); });
  EXPECT_EQ(devirir_cloud_balance(cloud, context), Json({{"balance", "$4.20"}}));
  server.on("GET", "/v1/balance", [](const RecordedRequest&) { return json_reply(200, Json{{"text", 4}}); });
  EXPECT_EQ(devirir_cloud_balance(cloud, context), Json({{"balance", nullptr}}));
  server.on("POST", "/v1/credit", [](const RecordedRequest&) { return json_reply(200, Json{{"url", "file:///etc/passwd"}}); });
  seams->open_url = cloud_default_seams()->open_url;  // the real opener refuses what is not a web address
  EXPECT_EQ(devirir_add_credit(cloud, context), ui::DevirirResult(std::unexpected(std::string(kBrowserRefused))));
  server.on("POST", "/v1/credit", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  EXPECT_EQ(devirir_add_credit(cloud, context),
            ui::DevirirResult(std::unexpected(std::string("QIV Cloud did not return a payment page."))));
}

TEST_F(Cloud, IntegrationToolsExistOnlyWhileSignedIn) {
  EXPECT_TRUE(IntegrationToolSource(client(false)).adapters().empty());
  auto cloud = client();
  // Before the account is first asked for, the store is not read.
  EXPECT_TRUE(IntegrationToolSource(cloud).adapters().empty());
  cloud_first_use(cloud);
  const auto adapters = IntegrationToolSource(cloud).adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]->namespace_name(), "integration");
  const auto descriptors = adapters[0]->descriptors();
  ASSERT_EQ(descriptors.size(), 2u);
  EXPECT_EQ(print_json(descriptors[1].input_schema["required"]), R"(["connection","offer","operation","arguments"])");
  EXPECT_TRUE(descriptors[1].ask_each_time);
  EXPECT_FALSE(IntegrationTools(client(false)).health({}).ok);
}

TEST_F(Cloud, IntegrationRunBindsExecutesAndReleasesOneTurn) {
  auto cloud = client();
  IntegrationTools tools(cloud);
  const Json good{{"connection", "c/1"}, {"offer", "mail"}, {"operation", "send"}, {"arguments", Json::object()}};
  runtime::CallContext cx;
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
  EXPECT_EQ(cloud_requests(), 0u);

  // A bind without a text turn: no execute, no release.
  server.on("POST", "/v1/plugins/turns", [](const RecordedRequest&) { return json_reply(200, Json{{"turn", 7}}); });
  EXPECT_EQ(tools.call("integration.run", good, cx).error(), ToolError::tool("QIV Cloud did not bind this action."));
  EXPECT_EQ(asked("POST", "/v1/plugins/execute"), 0u);

  // A failed execute still releases the turn.
  server.on("POST", "/v1/plugins/turns", [](const RecordedRequest&) { return json_reply(200, Json{{"turn", "t/9"}}); });
  server.on("POST", "/v1/plugins/execute",
            [](const RecordedRequest&) { return cloud_refusal(409, "stale", "The connection needs signing in again."); });
  server.on("DELETE", "/v1/plugins/turns/t%2F9", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  EXPECT_EQ(tools.call("integration.run", good, cx).error(),
            ToolError::tool("The connection needs signing in again."));
  EXPECT_EQ(asked("DELETE", "/v1/plugins/turns/t%2F9"), 1u);

  // An unknown effect is kept as an unconfirmed one that may not be retried.
  server.on("POST", "/v1/plugins/execute",
            [](const RecordedRequest&) { return json_reply(200, Json{{"state", "effect_unknown"}, {"id", 3}}); });
  auto unknown = tools.call("integration.run", good, cx);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->value, Json({{"state", "effect_unknown"}, {"id", 3}}));
  ASSERT_TRUE(unknown->effect.has_value());
  EXPECT_EQ(unknown->effect->id, "integration:t/9");
  EXPECT_EQ(unknown->effect->state, ExternalEffectState::unconfirmed);
  EXPECT_FALSE(unknown->effect->retry_allowed);
  // Every bind of the one invocation sent the same nonce.
  std::set<std::string> nonces;
  for (const auto& request : server.requests()) {
    if (request.path() == "/v1/plugins/turns" && request.method == "POST") nonces.insert(request.body);
  }
  EXPECT_EQ(nonces.size(), 1u);
  const auto execute = server.requests().back().method == "DELETE" ? server.requests()[server.requests().size() - 2]
                                                                    : server.requests().back();
  EXPECT_EQ(Json::parse(execute.body).contains("turn"), true);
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
    if (name != kTurnSaltSecret) return;
    std::unique_lock lock(mutex);
    ++reads;
    both.notify_all();
    both.wait_for(lock, 300ms, [&] { return reads >= 2; });
  };
  auto first = std::async(std::launch::async, [&] { return integration_turn_salt(cloud); });
  auto second = std::async(std::launch::async, [&] { return integration_turn_salt(cloud); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(secrets->puts[std::string(kTurnSaltSecret)], 1);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_EQ(turn_nonce("s", "i"), sha256_hex("s:i"));
}

TEST_F(Cloud, PluginMethodsCheckTheirInputAndEncodeTheId) {
  auto cloud = client();
  EXPECT_EQ(devirir_plugins_connect(cloud, context, Json::object()).error(), "Choose an integration.");
  EXPECT_EQ(devirir_plugins_disconnect(cloud, context, Json{{"id", 4}}).error(), "Choose a connection.");
  server.on("DELETE", "/v1/plugins/connections/a%2Fb", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  EXPECT_EQ(devirir_plugins_disconnect(cloud, context, Json{{"id", "a/b"}}), ui::DevirirResult(Json::object()));
  server.on("POST", "/v1/plugins/connections",
            [](const RecordedRequest&) { return json_reply(200, Json{{"openUrl", "https://connect.example/x"}}); });
  EXPECT_EQ(devirir_plugins_connect(cloud, context, Json{{"offer", "mail"}}),
            ui::DevirirResult(Json{{"openUrl", "https://connect.example/x"}}));
  EXPECT_EQ(opened.back(), "https://connect.example/x");
  browser_works = false;
  EXPECT_EQ(devirir_plugins_connect(cloud, context, Json{{"offer", "mail"}}).error(), kBrowserRefused);
}

class CloudRuntime : public Cloud {
 protected:
  void SetUp() override {
    Cloud::SetUp();
    server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return json_reply(200, Json{{"state", "started"}}); });
    server.on("POST", "/v1/runtime/start",
              [this](const RecordedRequest&) { return json_reply(200, Json{{"url", runtime.url("")}}); });
    server.on("POST", "/v1/runtime/tokens", [this](const RecordedRequest& r) {
      token_names.push_back(Json::parse(r.body)["name"].get<std::string>());
      return json_reply(200, Json{{"token", "new-token"}});
    });
  }
  void probe_answers(unsigned status) {
    runtime.on("POST", "/rpc", [status](const RecordedRequest&) { return json_reply(status, Json{{"ok", true}}); });
  }
  qiv::testing::FakeHttpServer runtime;
  std::vector<std::string> token_names;
};

TEST_F(CloudRuntime, AnAcceptedTokenIsReusedAndLeavesTheDeviceFileAlone) {
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"kept"})";
  probe_answers(200);
  auto started = cloud_runtime_start(client());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->token, "kept");
  EXPECT_EQ(started->address, runtime.url(""));
  EXPECT_TRUE(token_names.empty());
  EXPECT_FALSE(std::filesystem::exists(home.path() / "cloud-device"));
  EXPECT_EQ(runtime.requests().at(0).header("Authorization"), "Bearer kept");
}

TEST_F(CloudRuntime, ARefusedTokenIsReplacedUnderThisComputersName) {
  env.set("COMPUTERNAME", std::string(40, 'n'));
  {
    std::ofstream device(home.path() / "cloud-device");
    device << "0A3F9C\n";
  }
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Old 0a3f9c","token":"kept"})";
  probe_answers(401);
  server.on("DELETE", "/v1/runtime/tokens/Old%200a3f9c", [](const RecordedRequest&) { return json_reply(200, nullptr); });
  auto started = cloud_runtime_start(client());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->token, "new-token");
  ASSERT_EQ(token_names.size(), 1u);
  EXPECT_EQ(token_names[0], std::string(30, 'n') + " 0A3F9C");
  EXPECT_EQ(asked("DELETE", "/v1/runtime/tokens/Old%200a3f9c"), 1u);
  // The revocation came before the request.
  std::size_t revoked_at = 0, asked_at = 0;
  const auto requests = server.requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].method == "DELETE") revoked_at = i;
    if (requests[i].path() == "/v1/runtime/tokens" && requests[i].method == "POST") asked_at = i;
  }
  EXPECT_LT(revoked_at, asked_at);
  EXPECT_EQ(secrets->values[std::string(kCloudRuntimeSecret)],
            R"({"name":")" + std::string(30, 'n') + R"( 0A3F9C","token":"new-token"})");
}

TEST_F(CloudRuntime, ARuntimeThatDoesNotAnswerIsGivenUpAfterThirtySeconds) {
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"kept"})";
  probe_answers(500);
  const auto began = clock->now();
  auto started = cloud_runtime_start(client());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message, kCloudNotAnswering);
  EXPECT_GE(clock->now() - began, 30s);
  EXPECT_TRUE(token_names.empty());
  EXPECT_EQ(secrets->values[std::string(kCloudRuntimeSecret)], R"({"name":"Studio 0a0a0a","token":"kept"})");
}

TEST_F(CloudRuntime, TheCloudsCodesAreFollowed) {
  // No runtime yet: created, started; a same-named token is revoked and asked again.
  server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return cloud_refusal(404, "no_runtime", "none"); });
  server.on("POST", "/v1/runtime", [](const RecordedRequest&) { return cloud_refusal(409, "runtime_exists", "exists"); });
  int tokens_asked = 0;
  server.on("POST", "/v1/runtime/tokens", [&](const RecordedRequest&) {
    return ++tokens_asked == 1 ? cloud_refusal(409, "token_exists", "exists") : json_reply(200, Json{{"token", "t2"}});
  });
  int revokes = 0;
  const auto suffix = cloud_device_suffix(client());
  server.on("DELETE", "/v1/runtime/tokens/Studio%20" + suffix, [&](const RecordedRequest&) {
    return ++revokes == 1 ? cloud_refusal(409, "runtime_stopped", "stopped") : json_reply(200, nullptr);
  });
  auto started = cloud_runtime_start(client());
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->token, "t2");
  EXPECT_EQ(revokes, 2);
  EXPECT_EQ(asked("POST", "/v1/runtime/start"), 2u);  // once to open, once for the stopped runtime
  // An address in the clear on a public name never gets the token.
  server.on("POST", "/v1/runtime/start",
            [](const RecordedRequest&) { return json_reply(200, Json{{"url", "http://runtime.example"}}); });
  EXPECT_EQ(cloud_runtime_start(client()).error().message, kCloudNotReady);
  server.on("POST", "/v1/runtime/start", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  EXPECT_EQ(cloud_runtime_start(client()).error().message, kCloudNotReady);
}

TEST_F(CloudRuntime, ThePlaceTheOpenAndTheCopyReports) {
  struct Case {
    Reply reply;
    Json answer;
  };
  const std::vector<Case> cases = {
      {cloud_refusal(404, "no_runtime", "none"), Json{{"available", true}, {"state", "none"}, {"copy", nullptr}}},
      {cloud_refusal(403, "not_available", "no"), Json{{"available", false}, {"state", nullptr}, {"copy", nullptr}}},
      {json_reply(200, Json{{"state", 3}}), Json{{"available", false}, {"state", nullptr}, {"copy", nullptr}}},
      {cloud_refusal(500, "", "Down."), Json{{"available", false}, {"error", "Down."}}},
  };
  auto cloud = client();
  for (const auto& c : cases) {
    server.on("GET", "/v1/runtime", [&](const RecordedRequest&) { return c.reply; });
    EXPECT_EQ(devirir_cloud_place(cloud, context), ui::DevirirResult(c.answer));
  }
  EXPECT_EQ(devirir_cloud_place(client(false), context),
            ui::DevirirResult(Json{{"available", false}, {"state", nullptr}, {"copy", nullptr}}));

  server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return json_reply(200, Json{{"state", "started"}}); });
  probe_answers(200);
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"kept"})";
  ASSERT_EQ(devirir_cloud_open(cloud, context, Json{{"project", "Trips é"}}), ui::DevirirResult(Json::object()));
  ASSERT_EQ(navigated.size(), 1u);
  EXPECT_EQ(navigated[0], runtime.url("") + "/?token=kept#item=Trips%20%C3%A9");

  // Reports are numbered on, also after a clear.
  cloud_copy_report(cloud, nullptr, Json{{"phase", "starting"}, {"name", "Trips"}});
  cloud_copy_report(cloud, nullptr, Json{{"phase", "done"}, {"name", "Trips"}});
  EXPECT_EQ(devirir_cloud_place(cloud, context)->at("copy")["seq"], 2);
  (void)devirir_cloud_copy_clear(cloud);
  EXPECT_EQ(devirir_cloud_place(cloud, context)->at("copy"), nullptr);
  cloud_copy_report(cloud, nullptr, Json{{"phase", "starting"}, {"name", "Trips"}});
  EXPECT_EQ(devirir_cloud_place(cloud, context)->at("copy")["seq"], 3);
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
  EXPECT_EQ(accounts.method_names(), account);
  ui::DevirirApp clouds{ui::HostConfig{}};
  cloud_methods_register(clouds, client(false));
  cloud_methods_register(clouds, client(false));  // twice: one handler per name
  EXPECT_EQ(clouds.method_names(), cloud);

  // The desktop's table: the cloud's eleven, then the account's six, last,
  // and every one answered by its own handler rather than a placeholder.
  ui::DevirirApp desktop{ui::HostConfig{}};
  dress_desktop_app(desktop, ui::LaunchOptions{});
  devirir_account_methods_register(desktop, client(false));
  cloud_methods_register(desktop, client(false));
  std::vector<std::string> tail = cloud;
  tail.insert(tail.end(), account.begin(), account.end());
  const auto& names = desktop.method_names();
  ASSERT_GE(names.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(names.end() - static_cast<std::ptrdiff_t>(tail.size()), names.end()), tail);
  EXPECT_EQ(desktop.call("devirir.phone_qr", context, Json::object()), ui::DevirirResult(Json()));
}

TEST_F(Cloud, TheAccountMethods) {
  ui::DevirirApp app{ui::HostConfig{}};
  auto cloud = client(false);
  devirir_account_methods_register(app, cloud);
  cloud_methods_register(app, cloud);
  EXPECT_EQ(app.method_names().size(), 17u);
  const Json signed_out{{"state", "signed_out"}, {"waiting", false}, {"soon", false}, {"mobileError", nullptr}};
  secrets->values[std::string(kCloudKeySecret)] = R"({"id":"k1","key":"sk-1"})";
  EXPECT_EQ(app.call("devirir.account", context, Json::object()), ui::DevirirResult(signed_out));
  EXPECT_TRUE(secrets->has(kCloudKeySecret));  // {} asks nothing and deletes nothing
  EXPECT_EQ(app.call("devirir.account", context, Json{{"check", "yes"}}), ui::DevirirResult(signed_out));
  EXPECT_TRUE(secrets->has(kCloudKeySecret));
  EXPECT_EQ(app.call("devirir.account", context, Json{{"check", true}}), ui::DevirirResult(signed_out));
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
  EXPECT_EQ(app.call("devirir.account_cancel", context, Json::object()), ui::DevirirResult(signed_out));
  EXPECT_EQ(app.call("devirir.phone_qr", context, Json::object()), ui::DevirirResult(Json()));
  EXPECT_EQ(app.call("devirir.manage_account", context, Json::object()), ui::DevirirResult(Json::object()));
  EXPECT_EQ(opened.back(), server.url("") + "/account");
  browser_works = false;
  EXPECT_EQ(app.call("devirir.manage_account", context, Json::object()).error(), kBrowserRefused);
  // A browser that cannot start: nothing waits and nothing stays listening.
  EXPECT_EQ(app.call("devirir.account_sign_in", context, Json::object()).error(), kBrowserRefused);
  EXPECT_EQ(app.call("devirir.account", context, Json::object())->at("waiting"), false);
}

// The loopback address a sign-in address sends the browser back to.
std::string redirect_of(std::string_view address) {
  const auto at = address.find("redirect_uri=");
  if (at == std::string_view::npos) return {};
  auto value = address.substr(at + 13);
  return qiv::testing::percent_decoded(value.substr(0, value.find('&')));
}

TEST_F(Cloud, ANewSignInStopsTheOneBeforeAndAFailedOneLeavesNothingListening) {
  ui::DevirirApp app{ui::HostConfig{}};
  devirir_account_methods_register(app, client(false));
  auto first = app.call("devirir.account_sign_in", context, Json::object());
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->at("waiting"), true);
  const auto first_back = redirect_of(opened.back());
  ASSERT_TRUE(first_back.starts_with("http://127.0.0.1:")) << opened.back();
  // The receiver answers while it waits (a request without a code: 404).
  EXPECT_NE(qiv::testing::loopback_exchange("GET", first_back + "?nothing=1"), "");
  EXPECT_TRUE(opened.back().find("state=") != std::string::npos);

  auto second = app.call("devirir.account_sign_in", context, Json::object());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->at("waiting"), true);
  EXPECT_EQ(qiv::testing::loopback_exchange("GET", first_back + "?nothing=1"), "");
  const auto second_back = redirect_of(opened.back());
  EXPECT_NE(qiv::testing::loopback_exchange("GET", second_back + "?nothing=1"), "");

  EXPECT_EQ(app.call("devirir.account_cancel", context, Json::object())->at("waiting"), false);
  EXPECT_EQ(qiv::testing::loopback_exchange("GET", second_back + "?nothing=1"), "");

  browser_works = false;
  EXPECT_EQ(app.call("devirir.account_sign_in", context, Json::object()).error(), kBrowserRefused);
  EXPECT_EQ(qiv::testing::loopback_exchange("GET", redirect_of(opened.back()) + "?nothing=1"), "");
  EXPECT_EQ(app.call("devirir.account", context, Json::object())->at("waiting"), false);
}

TEST_F(Cloud, TheLaunchCheckKeepsAnOfflineAccountAndForgetsOneThe401Ends) {
  ui::DevirirApp app{ui::HostConfig{}};
  auto cloud = client();
  devirir_account_methods_register(app, cloud);
  server.on("GET", "/v1/me", [](const RecordedRequest&) { return Reply::whole(503, "later"); });
  ::testing::internal::CaptureStderr();
  auto checked = app.call("devirir.account", context, Json{{"check", true}});
  const auto said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->at("state"), "signed_in");
  EXPECT_EQ(said.rfind("qiv-desktop: account: the account service answered 503 Service Unavailable", 0), 0u) << said;
  server.on("GET", "/v1/me", [](const RecordedRequest&) { return json_reply(401, Json::object()); });
  secrets->values[std::string(kCloudKeySecret)] = R"({"id":"k1","key":"sk-1"})";
  checked = app.call("devirir.account", context, Json{{"check", true}});
  EXPECT_EQ(checked->at("state"), "signed_out");
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
}

TEST_F(Cloud, SignOutRevokesTheCloudsTokensThenForgetsTheAccount) {
  ui::DevirirApp app{ui::HostConfig{}};
  auto cloud = client();
  devirir_account_methods_register(app, cloud);
  secrets->values[std::string(kCloudKeySecret)] = R"({"id":"k/1","key":"sk-1"})";
  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"rt"})";
  server.on("DELETE", "/v1/runtime/tokens/Studio%200a0a0a", [](const RecordedRequest&) { return Reply::whole(500, "x"); });
  server.on("DELETE", "/v1/keys/k%2F1", [](const RecordedRequest&) { return json_reply(200, Json::object()); });
  ::testing::internal::CaptureStderr();
  auto out = app.call("devirir.account_sign_out", context, Json::object());
  const auto said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->at("state"), "signed_out");
  EXPECT_EQ(said, "qiv-desktop: cloud runtime: the token was not revoked: QIV Cloud answered 500. Try again in a "
                  "moment.\n");
  EXPECT_EQ(asked("DELETE", "/v1/keys/k%2F1"), 1u);
  EXPECT_FALSE(secrets->has(kCloudKeySecret));
  EXPECT_FALSE(secrets->has(kCloudRuntimeSecret));
  EXPECT_FALSE(secrets->has("account:" + server.url("")));
  EXPECT_EQ(asked("POST", "/revoke"), 1u);
  // The order: the cloud's tokens while the account still gives a bearer,
  // the service's revocation last.
  const auto requests = server.requests();
  EXPECT_EQ(requests.back().path(), "/revoke");

  // A copy that keeps running is asked to stop and given 15 seconds.
  auto copying = client();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  copying.copy->lock()->stop = stop_flag;
  ui::DevirirApp third{ui::HostConfig{}};
  devirir_account_methods_register(third, copying);
  const auto began = clock->now();
  ASSERT_TRUE(third.call("devirir.account_sign_out", context, Json::object()).has_value());
  EXPECT_TRUE(stop_flag->load());
  EXPECT_GE(clock->now() - began, 15s);
  EXPECT_LT(clock->now() - began, 16s);
  copying.copy->lock()->stop.reset();

  // The store refusing: still signed in.
  auto again = client();
  ui::DevirirApp second{ui::HostConfig{}};
  devirir_account_methods_register(second, again);
  secrets->refuse_removal = true;
  EXPECT_EQ(second.call("devirir.account_sign_out", context, Json::object()).error(),
            "The system keychain refused: the keyring is locked");
  EXPECT_TRUE(account::account_state_locked_get_b(*again.account).has_value());
}

// Copy to Cloud: the cloud API opens the runtime at `runtime_url` with
// `runtime_token`; by default that runtime is a stand-in that answers every
// upload call and records it.
using Copied = std::expected<Json, std::string>;

class CloudCopy : public Cloud {
 protected:
  void SetUp() override {
    Cloud::SetUp();
    server.on("GET", "/v1/runtime", [](const RecordedRequest&) { return json_reply(200, Json{{"state", "started"}}); });
    server.on("POST", "/v1/runtime/start",
              [this](const RecordedRequest&) { return json_reply(200, Json{{"url", runtime_url}}); });
    server.on("POST", "/v1/runtime/tokens",
              [this](const RecordedRequest&) { return json_reply(200, Json{{"token", runtime_token}}); });
    runtime_url = runtime.url("");
    runtime.on("POST", "/rpc", [this](const RecordedRequest& r) {
      if (refuse) return Reply::whole(401, "");
      const Json body = Json::parse(r.body);
      if (body["method"] == "upload_project_finish") {
        return json_reply(200, Json{{"ok", true}, {"result", {{"id", "p-9"}, {"name", body["params"]["name"]}}}});
      }
      return json_reply(200, Json{{"ok", true}, {"result", {{"written", 0}}}});
    });
    cloud = client();
  }
  std::expected<Json, std::string> copy(const std::string& name = "Site") {
    return cloud_copy_project(cloud, hub.get(), name, project.path());
  }
  // Each call the runtime got: the method, then for parts each part as
  // "path@offset+bytes".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& request : runtime.requests()) {
      const Json body = Json::parse(request.body);
      std::string line = body["method"].get<std::string>();
      if (line == "hello") continue;  // the start's probe of a kept token
      EXPECT_EQ(body["params"]["upload"].get<std::string>().size(), 36u) << request.body;
      for (const auto& part : body["params"].value("parts", Json::array())) {
        line += " " + part["path"].get<std::string>() + "@" + std::to_string(part["offset"].get<std::uint64_t>()) +
                "+" + std::to_string(base64_decode(part["data"].get<std::string>())->size());
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  // The statuses published, without their "seq", which must count up.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    std::uint64_t seq = 0;
    for (const auto& event : hub->events_after(0).value_or(std::vector<ui::HostEvent>{})) {
      if (event->value("name", "") != "devirir:cloud_copy") continue;
      Json payload = event->at("payload");
      EXPECT_EQ(payload["seq"], ++seq);
      payload.erase("seq");
      out.push_back(std::move(payload));
    }
    return out;
  }
  void write_bytes(const std::string& path, std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    project.write(path, bytes);
  }

  qiv::testing::TempDir project;
  qiv::testing::FakeHttpServer runtime;
  std::string runtime_url;
  std::string runtime_token = "rt-token";
  bool refuse = false;
  std::shared_ptr<ui::HostEventHub> hub = std::make_shared<ui::HostEventHub>();
  CloudClient cloud;
};

TEST_F(CloudCopy, ALargeFileGoesInPartsOfAHalfMebibyteEachInABatchOfItsOwn) {
  write_bytes("big.bin", 1'300'000);
  auto copied = copy();
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, Json({{"id", "p-9"}, {"name", "Site"}}));
  EXPECT_EQ(calls(), (std::vector<std::string>{"upload_project_parts", "upload_project_parts big.bin@0+524288",
                                               "upload_project_parts big.bin@524288+524288",
                                               "upload_project_parts big.bin@1048576+251424",
                                               "upload_project_finish"}));
  EXPECT_EQ(runtime.requests().at(0).header("Authorization"), "Bearer rt-token");
  const Json finish = Json::parse(runtime.requests().back().body);
  EXPECT_EQ(finish["params"]["name"], "Site");
  EXPECT_EQ(statuses(), (std::vector<Json>{Json{{"phase", "starting"}, {"name", "Site"}},
                                           cloud_copy_progress_status("Site", 0, 0, 1, 1'300'000),
                                           Json{{"phase", "done"}, {"name", "Site"}, {"cloud", *copied}}}));
  EXPECT_FALSE(cloud_copy_running(cloud));
}

TEST_F(CloudCopy, SmallFilesGoTwoHundredPartsABatchAndLinksAndEmptyFoldersStayBehind) {
  for (int i = 0; i < 250; ++i) project.write(fmt::format("f{:03}", i), "0123456789");
  std::filesystem::create_directories(project.path() / "nothing" / "here");
  std::filesystem::create_symlink(project.path() / "f000", project.path() / "link");
  std::filesystem::create_directory_symlink(project.path() / "nothing", project.path() / "dir-link");
  ASSERT_TRUE(copy());
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 4u);
  const auto parts = [](const std::string& line) { return std::count(line.begin(), line.end(), '@'); };
  EXPECT_EQ(parts(sent[1]), 200);
  EXPECT_EQ(parts(sent[2]), 50);
  EXPECT_TRUE(sent[1].starts_with("upload_project_parts f000@0+10 f001@0+10"));
  EXPECT_TRUE(sent[2].ends_with("f249@0+10"));
  EXPECT_EQ(sent[1].find("link"), std::string::npos);
  EXPECT_EQ(sent[2].find("link"), std::string::npos);
}

TEST_F(CloudCopy, AnEmptyFileIsOnePartWithNoData) {
  project.write("empty", "");
  ASSERT_TRUE(copy());
  EXPECT_EQ(calls(), (std::vector<std::string>{"upload_project_parts", "upload_project_parts empty@0+0",
                                               "upload_project_finish"}));
  EXPECT_EQ(Json::parse(runtime.requests().at(1).body)["params"]["parts"],
            Json::parse(R"([{"path":"empty","offset":0,"data":""}])"));
}

TEST_F(CloudCopy, AFolderOverEitherLimitIsRefusedBeforeTheCloudIsAsked) {
  const std::string refused =
      "\u201cSite\u201d is larger than Copy to Cloud takes (1 GB or 50000 files). Folders such as .git or node_modules "
      "count too.";
  {
    std::ofstream big(project.path() / "huge.bin");
  }
  std::filesystem::resize_file(project.path() / "huge.bin", kCloudCopyMaxBytes + 1);
  EXPECT_EQ(copy(), Copied(std::unexpected(refused)));
  std::filesystem::resize_file(project.path() / "huge.bin", kCloudCopyMaxBytes);
  auto exactly = cloud_copy_scan_folder(project.path(), kCloudCopyMaxFiles, kCloudCopyMaxBytes);
  ASSERT_TRUE(exactly && std::holds_alternative<CloudCopyScan>(*exactly));
  std::filesystem::remove(project.path() / "huge.bin");

  std::filesystem::create_directories(project.path() / ".git");
  for (std::uint64_t i = 0; i <= kCloudCopyMaxFiles; ++i) {
    std::ofstream(project.path() / ".git" / std::to_string(i));
  }
  EXPECT_EQ(copy(), Copied(std::unexpected(refused)));
  EXPECT_EQ(statuses().back(), Json({{"phase", "failed"}, {"name", "Site"}, {"error", refused}}));
  std::filesystem::remove(project.path() / ".git" / "0");
  auto at_limit = cloud_copy_scan_folder(project.path(), kCloudCopyMaxFiles, kCloudCopyMaxBytes);
  ASSERT_TRUE(at_limit && std::holds_alternative<CloudCopyScan>(*at_limit));
  EXPECT_EQ(std::get<CloudCopyScan>(*at_limit).files.size(), kCloudCopyMaxFiles);

  EXPECT_EQ(asked("GET", "/v1/runtime"), 0u);
  EXPECT_TRUE(runtime.requests().empty());
}

TEST_F(CloudCopy, TheScanListsFilesInByteOrderAndRefusesWhatIsNoFolder) {
  project.write("b/z", "1");
  project.write("B", "22");
  project.write("a.txt", "333");
  std::filesystem::create_symlink(project.path() / "b", project.path() / "c");
  auto scanned = cloud_copy_scan_folder(project.path(), 3, 6);
  ASSERT_TRUE(scanned && std::holds_alternative<CloudCopyScan>(*scanned));
  EXPECT_EQ(std::get<CloudCopyScan>(*scanned).files,
            (std::vector<CloudCopyFile>{{"B", 2}, {"a.txt", 3}, {"b/z", 1}}));
  auto over = cloud_copy_scan_folder(project.path(), 2, 6);
  EXPECT_TRUE(over && std::holds_alternative<CloudCopyTooLarge>(*over));
  over = cloud_copy_scan_folder(project.path(), 3, 5);
  EXPECT_TRUE(over && std::holds_alternative<CloudCopyTooLarge>(*over));
  EXPECT_EQ(cloud_copy_scan_folder(project.path() / "c", 3, 6).error(), (project.path() / "c").string() + " is not a folder");
  EXPECT_EQ(cloud_copy_scan_folder(project.path() / "a.txt", 3, 6).error(),
            (project.path() / "a.txt").string() + " is not a folder");
}

TEST_F(CloudCopy, AStopDuringTheScanEndsTheCopyOnceTheScanEnds) {
  project.write("a", "1");
  seams->copy_scanned = [this] { (void)devirir_cloud_copy_stop(cloud); };
  EXPECT_EQ(copy(), Copied(std::unexpected(std::string(kCloudCopyStopped))));
  EXPECT_EQ(statuses(), (std::vector<Json>{Json{{"phase", "starting"}, {"name", "Site"}},
                                           Json{{"phase", "stopped"}, {"name", "Site"}}}));
  EXPECT_EQ(asked("GET", "/v1/runtime"), 0u);
  EXPECT_FALSE(cloud_copy_running(cloud));
  seams->copy_scanned = nullptr;
  EXPECT_TRUE(copy());  // the stop was that copy's alone
}

TEST_F(CloudCopy, ASecondCopyWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  project.write("a", "1");
  std::optional<std::expected<Json, std::string>> second;
  seams->copy_scanned = [this, &second] {
    if (!second) second = cloud_copy_project(cloud, hub.get(), "Other", project.path());
  };
  auto first = copy();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, Copied(std::unexpected(std::string(kCloudCopyRunning))));
  ASSERT_TRUE(first) << first.error();
  for (const auto& status : statuses()) EXPECT_EQ(status["name"], "Site");
}

TEST_F(CloudCopy, ARefusedTokenFailsAfterOneAttemptAndTheUploadIsCancelled) {
  project.write("a", "1");
  refuse = true;
  ::testing::internal::CaptureStderr();
  auto copied = copy();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string why = "the QIV runtime at " + runtime.url("") + " refused the access token";
  EXPECT_EQ(copied, Copied(std::unexpected("The copy stopped: " + why + ". Try again in a moment.")));
  EXPECT_EQ(calls(), (std::vector<std::string>{"upload_project_parts", "upload_project_cancel"}));
  EXPECT_EQ(err, "qiv-desktop: copy to cloud: " + why + "\n");
  EXPECT_EQ(statuses().back()["phase"], "failed");
}

// A real runtime stands for the cloud's: `qiv-desktop --serve --tokens` in
// `there`, its access file made through the access store with one token,
// which the cloud hands out; null when it printed no address.
class ServedCloudRuntime : public CloudCopy {
 protected:
  void serve() {
    runtime_token = ui::served::prepare_pairing(there.path()).owner;
    served.emplace(ui::served::start(there.path(), "0", {}, "mock:demo", {"--tokens"}));
    stop_served.emplace(*served);
    const std::string line = ui::served::Program::read_line(served->out, 60s);
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line << ui::served::Program::read_line(served->err, 1s);
    runtime_url = prefix + std::to_string(std::stoi(line.substr(prefix.size())));
  }

  qiv::testing::TempDir there;
  std::optional<ui::served::Program> served;
  std::optional<ui::served::StopOnExit> stop_served;
};

TEST_F(ServedCloudRuntime, TheStartReusesATokenTheRuntimeAcceptsAndReplacesOneItRefuses) {
  ASSERT_NO_FATAL_FAILURE(serve());
  {
    std::ofstream device(home.path() / "cloud-device");
    device << "0a0a0a";
  }
  secrets->values[std::string(kCloudRuntimeSecret)] =
      print_json(Json{{"name", "Studio 0a0a0a"}, {"token", runtime_token}});
  auto started = cloud_runtime_start(cloud);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->token, runtime_token);
  EXPECT_EQ(started->address, runtime_url);
  EXPECT_EQ(asked("POST", "/v1/runtime/tokens"), 0u);

  secrets->values[std::string(kCloudRuntimeSecret)] = R"({"name":"Studio 0a0a0a","token":"qiv_not-this-one"})";
  started = cloud_runtime_start(cloud);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->token, runtime_token);
  EXPECT_EQ(asked("POST", "/v1/runtime/tokens"), 1u);
  EXPECT_EQ(Json::parse(secrets->values[std::string(kCloudRuntimeSecret)]),
            Json({{"name", "Studio 0a0a0a"}, {"token", runtime_token}}));
}

TEST_F(ServedCloudRuntime, AProjectCopiedIntoItArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(serve());

  write_bytes("assets/big.bin", 1'300'000);
  project.write("empty", "");
  project.write(".git/HEAD", "ref: refs/heads/main\n");
  for (int i = 0; i < 250; ++i) project.write(fmt::format("src/deep/f{:03}.txt", i), fmt::format("file {}\n", i));
  std::filesystem::create_symlink("empty", project.path() / "link");
  std::filesystem::create_directories(project.path() / "hollow");

  auto copied = copy("Site");
  ASSERT_TRUE(copied) << copied.error();
  const std::string id = copied->at("id").get<std::string>();
  const auto arrived = there.path() / "store" / "workspaces" / id;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(arrived / "link")));
  EXPECT_FALSE(std::filesystem::exists(arrived / "hollow"));
  std::filesystem::remove(project.path() / "link");
  std::filesystem::remove(project.path() / "hollow");
  auto diff = qiv::testing::run_program("/usr/bin/diff", {"-r", project.path().string(), arrived.string()});
  EXPECT_EQ(diff.exit_code, 0) << diff.out << diff.err;
}

}  // namespace
}  // namespace qiv::app
