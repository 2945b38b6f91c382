#include "qiv/model/backends/endpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qiv/core/scrub.hpp"
#include "qiv/model/backends/backend_test_support.hpp"
#include "qiv/model/factory.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;
using qiv::testing::FakeOpenAiService;

std::vector<std::string> names(const std::vector<NamedEndpoint>& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.name + "=" + e.base_url);
  return out;
}

// Leaves the registry empty for the next test.
struct RegistryGuard {
  ~RegistryGuard() {
    for (const auto& e : named_endpoints_all(MapEnvironment{})) named_endpoint_remove(e.name);
  }
};

TEST(NamedEndpoints, ReadsTheEnvironmentAndSkipsBadEntriesScrubbed) {
  qiv::testing::LogCapture log("warn");
  MapEnvironment env{{"QIV_ENDPOINTS",
                      " lab = https://lab.example/v1// ,,q=http://h/x?a=b=c,lab=https://second,"
                      "Upper=https://u,openai=https://o,bad=ftp://me:hunter2@host/,empty=,noequals,"}};
  EXPECT_EQ(names(named_endpoints_all(env)),
            (std::vector<std::string>{"lab=https://lab.example/v1", "q=http://h/x?a=b=c"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("QIV_ENDPOINTS: entry skipped"), std::string::npos);
  EXPECT_NE(text.find("Upper error: an endpoint name is lowercase letters, digits, - and _"), std::string::npos);
  EXPECT_NE(text.find("`openai` is a built-in provider; give the endpoint another name"), std::string::npos);
  EXPECT_NE(text.find("not an http(s) URL: "), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "a URL's password never reaches the log: " << text;
  EXPECT_EQ(text.find("noequals"), std::string::npos) << "a piece without = is skipped silently";
}

TEST(NamedEndpoints, TheRegistryWinsAndKeepsItsOrder) {
  RegistryGuard guard;
  MapEnvironment env{{"QIV_ENDPOINTS", "b=https://env-b,c=https://env-c"}};
  ASSERT_TRUE(named_endpoint_upsert(named_endpoint_new("b", "https://reg-b/")));
  ASSERT_TRUE(named_endpoint_upsert(named_endpoint_new("a", "https://reg-a")));
  ASSERT_TRUE(named_endpoint_upsert(named_endpoint_new("b", "https://reg-b2")));
  EXPECT_EQ(names(named_endpoints_all(env)),
            (std::vector<std::string>{"a=https://reg-a", "b=https://reg-b2", "c=https://env-c"}));
  auto refused = named_endpoint_upsert(named_endpoint_new("claude", "https://x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "claude error: `claude` is a built-in provider; give the endpoint another name");
  EXPECT_TRUE(named_endpoint_remove("a"));
  EXPECT_FALSE(named_endpoint_remove("a"));
  const auto endpoints = named_endpoints_seam(env);
  EXPECT_TRUE(known_provider("c", endpoints.get()));
  EXPECT_FALSE(known_provider("C", endpoints.get()));
}

TEST(NamedEndpoints, KnowsProviders) {
  MapEnvironment env;
  const struct {
    const char* text;
    bool known;
  } cases[] = {
      {"opencode-go", true},
      {"Openai", false},
      {"claude~0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", true},
      {"claude~0b6c0f4e6a554f0e9a395f1f0b1d2c3e", true},
      {"claude~{0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e}", true},
      {"claude~urn:uuid:0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", true},
      {"~0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", false},
      {"claude~work", false},
  };
  const auto endpoints = named_endpoints_seam(env);
  for (const auto& c : cases) EXPECT_EQ(known_provider(c.text, endpoints.get()), c.known) << c.text;
}

TEST(NamedEndpoints, FindTheirKeys) {
  MapEnvironment env{{"MY_LAB_API_KEY", "env-key"}};
  NamedEndpoint lab = named_endpoint_new("my-lab", "https://lab");
  EXPECT_EQ(named_endpoint_key_env(lab), "MY_LAB_API_KEY");
  EXPECT_EQ(named_endpoint_key(lab, env), "env-key");
  lab.api_key = "  ";
  EXPECT_EQ(named_endpoint_key(lab, env), "env-key") << "a blank own key falls back";
  lab.api_key = "own";
  EXPECT_EQ(named_endpoint_key(lab, env), "own");
  EXPECT_FALSE(named_endpoint_has_key(named_endpoint_new("other", "https://o"), env));

  // An endpoint's own key is held as a secret once it is handed out.
  const std::string own = "labOwnKey3" + std::string(20, 'o');
  lab.api_key = own;
  EXPECT_EQ(scrub_secrets("refused " + own), "refused " + own);
  EXPECT_EQ(named_endpoint_key(lab, env), own);
  EXPECT_EQ(scrub_secrets("refused " + own), "refused [redacted]");
}

TEST(NamedEndpoints, TheFactoryBuildsTheirClients) {
  FakeOpenAiService service("lab-key");
  MapEnvironment env{{"QIV_ENDPOINTS", "lab=" + service.base_url()}, {"LAB_API_KEY", "lab-key"}};
  ProviderFactory factory(env);
  install_named_endpoints(factory, env);
  service.answer({.text = {"from the lab"}});
  auto client = factory.create("lab", "qwen3");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->spec(), "lab:qwen3");
  auto reply = (*client)->ask("", backend_testing::kAsk, {}, {});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->text, "from the lab");
  env.unset("LAB_API_KEY");
  EXPECT_EQ(factory.create("lab", "qwen3").error().message, "missing credential: LAB_API_KEY");
}

// A client made over a saved key sends the key saved at each request:
// forgotten, the next request goes nowhere and fails as making the client
// would; saved again, the next one carries the new key.
TEST(NamedEndpoints, TheirClientsSendTheKeySavedAtEachRequest) {
  FakeOpenAiService service("");
  MapEnvironment env{{"QIV_ENDPOINTS", "lab=" + service.base_url()}};
  std::optional<std::string> saved = "lab-saved-first";
  ProviderFactory factory(env);
  install_named_endpoints(factory, env, [&](std::string_view variable) {
    return variable == "LAB_API_KEY" ? saved : std::nullopt;
  });
  auto client = factory.create("lab", "qwen3");
  ASSERT_TRUE(client) << client.error().message;

  service.answer({.text = {"one"}});
  ASSERT_TRUE((*client)->ask("", backend_testing::kAsk, {}, {}));
  saved.reset();
  auto forgotten = (*client)->ask("", backend_testing::kAsk, {}, {});
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error().kind, ModelErrorKind::MissingCredential);
  EXPECT_EQ(forgotten.error().message, "missing credential: LAB_API_KEY");
  EXPECT_EQ(service.requests().size(), 1U) << "nothing is sent without a key";

  saved = "lab-saved-second";
  service.answer({.text = {"two"}});
  ASSERT_TRUE((*client)->ask("", backend_testing::kAsk, {}, {}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer lab-saved-first");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer lab-saved-second");

  // A key of the environment is the client's own: nothing is asked again.
  env.set("LAB_API_KEY", "lab-env");
  auto fixed = factory.create("lab", "qwen3");
  ASSERT_TRUE(fixed) << fixed.error().message;
  saved.reset();
  service.answer({.text = {"three"}});
  ASSERT_TRUE((*fixed)->ask("", backend_testing::kAsk, {}, {}));
  EXPECT_EQ(service.requests().back().header("authorization"), "Bearer lab-env");
}

TEST(EndpointRows, ShowTheServiceStateAndCacheIt) {
  FakeOpenAiService keyed("lab-key");
  keyed.models({"qwen3", "llama3", "qwen3"});
  auto clock = std::make_shared<ManualClock>();
  EndpointModelLists lists(clock, 2s);
  MapEnvironment env{{"LAB_API_KEY", "lab-key"}};
  const NamedEndpoint lab = named_endpoint_new("lab", keyed.base_url());

  Backend row = lists.row(lab, {}, env);
  EXPECT_EQ(print_json(backends_json({row})),
            R"([{"provider":"lab","label":"lab","kind":"endpoint","ready":true,"detail":"connected","fix":null,)"
            R"("models":["qwen3","llama3","qwen3"]}])");
  EXPECT_EQ(keyed.requests().at(0).header("authorization"), "Bearer lab-key");

  // A wrong key: a failure, kept 20 seconds.
  MapEnvironment wrong{{"LAB_API_KEY", "other"}};
  EXPECT_EQ(lists.row(lab, {}, wrong).detail, "models: HTTP 401");
  clock->advance(19s);
  EXPECT_EQ(lists.row(lab, {}, wrong).detail, "models: HTTP 401");
  EXPECT_EQ(keyed.requests().size(), 2u);
  clock->advance(1s);
  lists.row(lab, {}, wrong);
  EXPECT_EQ(keyed.requests().size(), 3u);

  // The list is kept 300 seconds, even when the service changes.
  keyed.models({});
  EXPECT_EQ(lists.row(lab, {}, env).models.size(), 3u);
  clock->advance(300s);
  EXPECT_EQ(lists.row(lab, {}, env).detail, "no models");
}

TEST(EndpointRows, WithoutAKeyOrAnAnswer) {
  FakeOpenAiService open_service("");
  open_service.models({"m"});
  auto clock = std::make_shared<ManualClock>();
  EndpointModelLists lists(clock, 300ms);
  MapEnvironment env;
  Backend row = lists.row(named_endpoint_new("free", open_service.base_url()), {}, env);
  EXPECT_EQ(row.detail, "no key (FREE_API_KEY)");
  EXPECT_FALSE(row.ready);
  EXPECT_TRUE(row.models.empty());
  ASSERT_EQ(open_service.requests().size(), 1u) << "the service is still asked";
  EXPECT_FALSE(open_service.requests()[0].header("authorization"));

  qiv::testing::FakeHttpServer html;
  html.on("GET", "/models", [](const auto&) { return qiv::testing::Reply::whole(200, "<html></html>"); });
  MapEnvironment keyed{{"PAGE_API_KEY", "k"}, {"SILENT_API_KEY", "k"}, {"BROKEN_API_KEY", "line\nbreak"}};
  EXPECT_EQ(lists.row(named_endpoint_new("page", html.url("/").substr(0, html.url("/").size() - 1)), {}, keyed).detail,
            "models: not a model list");
  qiv::testing::NonAcceptingListener silent;
  EXPECT_EQ(lists.row(named_endpoint_new("silent", silent.url("/")), {}, keyed).detail, "not reachable");
  EXPECT_EQ(lists.row(named_endpoint_new("broken", html.url("/")), {}, keyed).detail, "not reachable")
      << "a key that cannot be sent in a header";
}

TEST(EndpointRows, ReadModelIds) {
  auto ids = endpoint_model_ids(*parse_json(R"({"data":[{"id":"a"},{"id":1},{},"b",{"id":"a"}]})"));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(endpoint_model_ids(*parse_json(R"({"object":"list"})")).empty());
  EXPECT_TRUE(endpoint_model_ids(*parse_json("[1]")).empty());
}

}  // namespace
}  // namespace qiv::model
