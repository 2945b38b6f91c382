#include "qiv/connect/keys/api_key_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/model/backends/wire_tools.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::connect {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using testing::TempDir;

constexpr std::size_t kMaxOpenCodeGoKey = 8192;

constexpr std::string_view kOpenAiKey = "sk-proj-0123456789abcdefghijklmnop";
constexpr std::string_view kAnthropicKey = "sk-ant-api03-0123456789abcdefghij";

std::string outcome(const std::expected<void, ConnectError>& result) { return result ? "ok" : result.error().message; }

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

// A store over a sealed secrets file, asking a loopback fake for both
// providers' model lists.
class ApiKeys : public ::testing::Test {
 protected:
  ApiKeys() {
    env_.set("QIV_SECRETS_KEY", "h7Vf0Jm3kXo5m0N0Gc0h9q3ZQ3b2Yw7l1o0a8t9y2Ek=");
    secrets_ = SecretStore::open(dir_.path(), env_).value();
    server_.on("GET", "/v1/models", [this](const testing::RecordedRequest&) { 
      const unsigned status = status_.load();
      return Reply::whole(status, status == 204 ? "" : "{}");
    });
    checks_ = {.openai_default_base = server_.url("/v1"),
               .anthropic_default_base = server_.url("/v1"),
               .time_limit = std::chrono::milliseconds(15'000)};
  }
  std::shared_ptr<ApiKeyStore> store() { return std::make_shared<ApiKeyStore>(dir_.path(), secrets_, env_, checks_); }
  std::string list_file() { return testing::read_file(dir_ / "api-keys.json"); }

  TempDir dir_;
  model::MapEnvironment env_;
  std::shared_ptr<SecretStore> secrets_;
  FakeHttpServer server_;
  std::atomic<unsigned> status_{200};
  KeyCheckSettings checks_;
};

TEST_F(ApiKeys, SavesATrimmedKeyAfterTheProviderAcceptsIt) {
  auto keys = store();
  ASSERT_EQ(outcome(keys->save("openai", "  " + std::string(kOpenAiKey) + "\n", {})), "ok");
  ASSERT_EQ(server_.requests().size(), 1U);
  const auto openai = server_.requests()[0];
  EXPECT_EQ(openai.header("authorization"), "Bearer " + std::string(kOpenAiKey));
  EXPECT_FALSE(openai.header("x-api-key"));
  EXPECT_EQ(secrets_->get("api-key:openai").value(), std::optional<std::string>(kOpenAiKey));
  EXPECT_EQ(list_file(), R"(["openai"])");

  ASSERT_EQ(outcome(keys->save("anthropic", kAnthropicKey, {})), "ok");
  const auto anthropic = server_.requests()[1];
  EXPECT_EQ(anthropic.header("x-api-key"), std::string(kAnthropicKey));
  EXPECT_EQ(anthropic.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(anthropic.header("authorization"));
  EXPECT_EQ(list_file(), R"(["openai","anthropic"])");
  struct stat info{};
  ASSERT_EQ(::stat((dir_ / "api-keys.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // Saving again replaces the secret and leaves the list file alone.
  const auto before = inode_of(dir_ / "api-keys.json");
  ASSERT_EQ(outcome(keys->save("openai", "sk-proj-replacement-key-0123456789", {})), "ok");
  EXPECT_EQ(inode_of(dir_ / "api-keys.json"), before);
  EXPECT_EQ(keys->saved_key("openai"), "sk-proj-replacement-key-0123456789");
}

TEST_F(ApiKeys, AnswersTheProvidersStatus) {
  const struct {
    unsigned status;
    const char* outcome;
  } cases[] = {
      {200, "ok"},
      {204, "ok"},
      {401, "That key was not accepted."},
      {403, "That key was not accepted."},
      {429, "The provider answered 429. Try again in a moment."},
      {500, "The provider answered 500. Try again in a moment."},
      {302, "The provider answered 302. Try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir home;
    auto keys = std::make_shared<ApiKeyStore>(home.path(), secrets_, env_, checks_);
    status_ = c.status;
    EXPECT_EQ(outcome(keys->save("openai", kOpenAiKey, {})), c.outcome);
    const bool kept = std::string_view(c.outcome) == "ok";
    EXPECT_EQ(keys->read_list(), kept ? std::vector<std::string>{"openai"} : std::vector<std::string>{});
    EXPECT_EQ(secrets_->get("api-key:openai").value().has_value(), kept);
    ASSERT_TRUE(secrets_->remove("api-key:openai"));
  }
}

TEST_F(ApiKeys, ARedirectIsNotFollowed) {
  server_.on("GET", "/v1/models", [this](const testing::RecordedRequest&) {
    return Reply::whole(302, "", {{"Location", server_.url("/elsewhere")}});
  });
  server_.on("GET", "/elsewhere", [](const testing::RecordedRequest&) { return Reply::whole(200, "{}"); });
  EXPECT_EQ(outcome(store()->save("openai", kOpenAiKey, {})), "The provider answered 302. Try again in a moment.");
  EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(ApiKeys, AProviderOutOfReachOrTooSlowIsSaid) {
  const std::string unreachable = "Could not reach the provider. Check the connection.";
  testing::ClosedPort closed;
  checks_.openai_default_base = closed.url("/v1");
  EXPECT_EQ(outcome(store()->save("openai", kOpenAiKey, {})), unreachable);

  // A provider that never finishes its answer runs into the time limit.
  auto feed = std::make_shared<testing::StreamFeed>();
  server_.on("GET", "/v1/models", [feed](const testing::RecordedRequest&) { return Reply::streamed(feed); });
  checks_.openai_default_base = server_.url("/v1");
  checks_.time_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome(store()->save("openai", kOpenAiKey, {})), unreachable);
  feed->finish();
  EXPECT_EQ(store()->read_list(), std::vector<std::string>{});
}

TEST_F(ApiKeys, TakesTheBaseFromTheEnvironment) {
  env_.set("OPENAI_BASE_URL", "  " + server_.url("/v1") + "//  ");
  EXPECT_EQ(provider_models_url(env_, "OPENAI_BASE_URL", "https://default.example/v1"), server_.url("/v1/models"));
  env_.set("OPENAI_BASE_URL", "   ");
  EXPECT_EQ(provider_models_url(env_, "OPENAI_BASE_URL", "https://default.example/v1"),
            "https://default.example/v1/models");
}

TEST_F(ApiKeys, RefusesBadInputBeforeAnyRequest) {
  auto keys = store();
  const std::string long_key(kMaxOpenCodeGoKey + 1, 'k');
  const struct {
    const char* provider;
    std::string key;
    const char* outcome;
  } cases[] = {
      {"OpenAI", std::string(kOpenAiKey), "unknown capability `OpenAI`"},
      {"ollama", std::string(kOpenAiKey), "unknown capability `ollama`"},
      {"", "", "unknown capability ``"},
      {"openai", " \n\t", "Paste the key first."},
      {"opencode-go", "inner space", "That key contains invalid characters."},
      {"opencode-go", "tab\tkey", "That key contains invalid characters."},
      {"opencode-go", "caf\u00e9-key", "That key contains invalid characters."},
      {"opencode-go", long_key, "That key contains invalid characters."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + std::string(" ") + c.key.substr(0, 20));
    EXPECT_EQ(outcome(keys->save(c.provider, c.key, {})), c.outcome);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "api-keys.json"));

  ASSERT_EQ(outcome(keys->save("opencode-go", " " + std::string(kMaxOpenCodeGoKey, 'k') + " ", {})), "ok");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(keys->read_list(), std::vector<std::string>{"opencode-go"});
}

TEST_F(ApiKeys, ForgetsAndAnswersTheModelLayer) {
  auto keys = store();
  ASSERT_EQ(outcome(keys->forget("openai")), "ok");  // never saved: the list is written as it was
  EXPECT_EQ(list_file(), "[]");
  EXPECT_EQ(outcome(keys->forget("Anthropic")), "unknown capability `Anthropic`");

  // A secret put behind the list's back is a saved key, but not one the model
  // layer is told of.
  ASSERT_TRUE(secrets_->put("api-key:anthropic", kAnthropicKey));
  EXPECT_EQ(keys->saved_key("anthropic"), std::optional<std::string>(kAnthropicKey));
  EXPECT_FALSE(keys->has_key("ANTHROPIC_API_KEY"));
  EXPECT_EQ(keys->key("ANTHROPIC_API_KEY"), std::nullopt);
  EXPECT_EQ(keys->key("OLLAMA_HOST"), std::nullopt);

  ASSERT_EQ(outcome(keys->save("openai", kOpenAiKey, {})), "ok");
  EXPECT_TRUE(keys->has_key("OPENAI_API_KEY"));
  // Remembered: answered without the secrets.
  ASSERT_TRUE(secrets_->remove("api-key:openai"));
  EXPECT_EQ(keys->key("OPENAI_API_KEY"), std::optional<std::string>(kOpenAiKey));
  // Another store object reads it from the secrets and the list.
  ASSERT_TRUE(secrets_->put("api-key:openai", kOpenAiKey));
  EXPECT_EQ(store()->key("OPENAI_API_KEY"), std::optional<std::string>(kOpenAiKey));

  ASSERT_EQ(outcome(keys->forget("openai")), "ok");
  EXPECT_EQ(keys->key("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(secrets_->get("api-key:openai").value(), std::nullopt);
  EXPECT_EQ(list_file(), "[]");

  // A list that does not parse counts as empty, and the next save rewrites it.
  testing::TempDir other;
  other.write("api-keys.json", R"(["openai",)");
  auto fresh = std::make_shared<ApiKeyStore>(other.path(), secrets_, env_, checks_);
  EXPECT_FALSE(fresh->has_key("OPENAI_API_KEY"));
  ASSERT_EQ(outcome(fresh->save("opencode-go", "go-key", {})), "ok");
  EXPECT_EQ(testing::read_file(other / "api-keys.json"), R"(["opencode-go"])");
}

// Secrets whose next read of a key lets `meanwhile` run before it answers
// the value it read: a Forget that lands while a request reads its key.
class ForgetDuringRead final : public SecretBackend {
 public:
  explicit ForgetDuringRead(SharedSecrets inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<std::string>, ConnectError> get(std::string_view name) override {
    auto read = inner_->get(name);
    if (auto run = std::exchange(meanwhile, nullptr)) run();
    return read;
  }
  std::expected<void, ConnectError> put(std::string_view name, std::string_view value) override {
    return inner_->put(name, value);
  }
  std::expected<void, ConnectError> remove(std::string_view name) override { return inner_->remove(name); }
  std::string where() override { return inner_->where(); }
  std::function<void()> meanwhile;

 private:
  SharedSecrets inner_;
};

TEST_F(ApiKeys, AKeyForgottenWhileItIsReadIsNotHandedOutOrKept) {
  ASSERT_EQ(outcome(store()->save("openai", kOpenAiKey, {})), "ok");
  auto secrets = std::make_shared<ForgetDuringRead>(secrets_);
  auto keys = std::make_shared<ApiKeyStore>(dir_.path(), secrets, env_, checks_);
  secrets->meanwhile = [&] { ASSERT_EQ(outcome(keys->forget("openai")), "ok"); };
  EXPECT_EQ(keys->key("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(keys->key("OPENAI_API_KEY"), std::nullopt) << "nothing was kept";

  // A key saved again while the read ran is the one handed out.
  ASSERT_EQ(outcome(keys->save("openai", kOpenAiKey, {})), "ok");
  auto again = std::make_shared<ApiKeyStore>(dir_.path(), secrets, env_, checks_);
  const std::string newer = std::string(kOpenAiKey) + "-newer";
  secrets->meanwhile = [&] {
    ASSERT_EQ(outcome(again->forget("openai")), "ok");
    ASSERT_EQ(outcome(again->save("openai", newer, {})), "ok");
  };
  EXPECT_EQ(again->key("OPENAI_API_KEY"), std::optional<std::string>(newer));
}

// A registered store serves the model layer's lookups; the environment wins.
TEST_F(ApiKeys, ServesTheModelLayerOnceRegistered) {
  auto keys = store();
  ASSERT_EQ(outcome(keys->save("openai", kOpenAiKey, {})), "ok");
  model::MapEnvironment process;
  model::model_key_source_register(keys);
  EXPECT_EQ(model::api_key_lookup(process, "OPENAI_API_KEY"), std::optional<std::string>(kOpenAiKey));
  EXPECT_TRUE(model::api_key_present(process, "OPENAI_API_KEY"));
  EXPECT_FALSE(model::api_key_present(process, "ANTHROPIC_API_KEY"));
  process.set("OPENAI_API_KEY", " sk-env ");
  EXPECT_EQ(model::api_key_lookup(process, "OPENAI_API_KEY"), std::optional<std::string>(" sk-env "));
  model::model_key_source_register(nullptr);
  process.unset("OPENAI_API_KEY");
  EXPECT_EQ(model::api_key_lookup(process, "OPENAI_API_KEY"), std::nullopt);
}

// The account operations of the key source reach the account store of the
// same home, and its refusals come as the model layer's provider errors.
TEST_F(ApiKeys, AnswersTheModelLayersAccountQuestions) {
  auto keys = store();
  EXPECT_EQ(keys->accounts().value(), std::vector<model::ModelAccount>{});
  const auto keyed = keys->account_store().add("openai", new_uuid_v4(), "", "sk-account").value();
  const auto tool = keys->account_store().add("claude", new_uuid_v4(), "", std::nullopt).value();
  EXPECT_EQ(keys->accounts().value(), (std::vector<model::ModelAccount>{keyed, tool}));
  EXPECT_EQ(keys->account_key(keyed.id), "sk-account");
  EXPECT_EQ(keys->account_key(tool.id), std::nullopt);  // reconnecting
  EXPECT_EQ(keys->account_home(tool.id), keys->account_store().folder() / tool.id);
  EXPECT_EQ(keys->account_home("claude~" + new_uuid_v4()), std::nullopt);

  ASSERT_TRUE(keys->finish_sign_in(tool, "me@example.com"));
  auto other = keys->finish_sign_in(tool, "you@example.com");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().full_text(), "claude error: That is a different account. Add it with Add account.");

  std::ofstream(keys->account_store().folder() / "accounts.json", std::ios::trunc) << "[";
  auto broken = keys->accounts();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().full_text(), "accounts error: Could not read model accounts.");
}

// Two savers at once: each finds its own provider listed right after its
// save, so neither rewrote the list from a copy read before the other's.
TEST_F(ApiKeys, SavesAtOnceKeepEveryProvider) {
  const auto saver = [this](std::string provider, std::string key, std::atomic<int>& lost) {
    auto keys = store();
    for (int i = 0; i < 40; ++i) {
      if (!keys->save(provider, key, {})) ++lost;
      const auto list = keys->read_list();
      if (std::ranges::find(list, provider) == list.end()) ++lost;
      if (!keys->forget(provider)) ++lost;
    }
  };
  std::atomic<int> lost{0};
  std::thread a(saver, "opencode-go", "go-key-a", std::ref(lost));
  std::thread b(saver, "openai", std::string(kOpenAiKey), std::ref(lost));
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 0);
}

}  // namespace
}  // namespace qiv::connect
