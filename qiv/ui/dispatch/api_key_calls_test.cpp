// The saved-key rows of the workspace methods and `chat_key`, through
// Host::call on a host over a real store, a sealed secrets file and a
// loopback provider.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qiv/connect/keys/api_key_store.hpp"
#include "qiv/connect/keys/key_calls.hpp"
#include "qiv/connect/secrets/secret_store.hpp"
#include "qiv/core/log.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/chat_test_support.hpp"

namespace qiv::ui {
namespace {

// The one key the loopback provider accepts. Its handler compares the whole authorization header
// with "Bearer " plus this text, so a key that differs by a single character gets 401.
constexpr std::string_view kOpenAiKey = "sk-proj-page-0123456789abcdefghijkl";

// Folds an answer or an error into one string, so a single comparison checks both the kind and the
// text. The prefix keeps an error from passing as an answer.
std::string api_key_calls_outcome(const CallResult& r) { return r ? "ok " + r->dump() : "error " + r.error().full_text(); }

// The constructor builds the secrets file, the provider and the key store, but no host. Each test
// opens its own host, which leaves room to change `api_keys` first, as the test without a store
// does.
class ApiKeyCalls : public ::testing::Test, protected testing::ChatFixture {
 protected:
  ApiKeyCalls() {
    // Set before SecretStore::open is handed `env`, so the variable is there when the store opens.
    env.set("QIV_SECRETS_KEY", "h7Hu7Rl9nDe6y9T1Ux1d7u9NW0k8Dk6p2l9w1a2q4Bs=");
    secrets = connect::SecretStore::open(dir.path() / "home", env).value();
    server.on("GET", "/v1/models", [this](const qiv::testing::RecordedRequest& request) {
      const bool good = request.header("authorization") == "Bearer " + std::string(kOpenAiKey);
      return qiv::testing::Reply::whole(good ? 200 : 401, "{}");
    });
    // Both default bases point at the loopback server, so checking a key for either provider stays
    // on this machine.
    connect::KeyCheckSettings checks{.openai_default_base = server.url("/v1"),
                                     .anthropic_default_base = server.url("/v1"),
                                     .time_limit = std::chrono::milliseconds(15'000)};
    api_keys = std::make_shared<connect::ApiKeyStore>(dir.path() / "home", secrets, env, checks);
  }
  // A test that stops before opening a host leaves the pointer null, hence the test. Closing here
  // comes before the members the host works with are destroyed.
  void TearDown() override {
    if (host) host->close();
  }
  // Needs `host` to be set, since it is dereferenced unchecked.
  CallResult call(std::string_view method, const Json& params) { return host->call(method, params, {}, {}); }
  // The answer of `api_keys` with a store: the saved list and where keys go.
  std::string listed(std::string_view saved) const {
    // Doubled braces are fmt's escape for literal ones. `saved` goes in as raw JSON, so
    // listed("[]") yields `"saved":[]` and not a quoted string.
    return fmt::format(R"(ok {{"can_save":true,"saved":{},"kept":"Keys are kept sealed in {}."}})", saved,
                       (dir.path() / "home" / "secrets.enc").string());
  }
  // The fixture's host answers the chat calls as well as the workspace's.
  std::shared_ptr<Host> with_chat_route() { return open_host(); }

  model::MapEnvironment env;
  std::shared_ptr<connect::SecretStore> secrets;
  qiv::testing::FakeHttpServer server;
  // Declared last and so destroyed first, ahead of the server and the secrets.
  std::shared_ptr<Host> host;
};

TEST_F(ApiKeyCalls, SaveCheckAndForgetThroughTheHost) {
  host = with_chat_route();
  EXPECT_EQ(api_key_calls_outcome(call("api_keys", Json::object())), listed("[]"));
  // This key is well formed but draws the provider's 401, so the refusal comes from the check and
  // not from the key's shape.
  EXPECT_EQ(api_key_calls_outcome(call("api_key_save", Json{{"provider", "openai"}, {"key", "sk-wrong-key-0123456789abcdef"}})),
            "error That key was not accepted.");
  EXPECT_EQ(api_key_calls_outcome(call("api_key_save", Json{{"provider", "openai"}, {"key", ""}})), "error Paste the key first.");
  EXPECT_EQ(api_key_calls_outcome(call("api_key_save", Json{{"provider", "ollama"}, {"key", "x"}})),
            "error unknown capability `ollama`");
  // Three refused saves (wrong key, empty key, unknown provider) have left the list as it was: a
  // failed save stores nothing.
  EXPECT_EQ(api_key_calls_outcome(call("api_keys", Json::object())), listed("[]"));

  // The newline stands for a careless paste. The provider accepts only the exact key, so this save
  // succeeds only if the newline is dropped before the check.
  const auto saved = call("api_key_save", Json{{"provider", "openai"}, {"key", std::string(kOpenAiKey) + "\n"}});
  EXPECT_EQ(api_key_calls_outcome(saved), R"(ok {"saved":["openai"]})");
  // Here the answer adds `"verified":false`, which the checked openai save above does not carry.
  // The key is stored all the same, with the spaces at both ends trimmed.
  EXPECT_EQ(api_key_calls_outcome(call("api_key_save", Json{{"provider", "opencode-go"}, {"key", "  go-key-0123456789  "}})),
            R"(ok {"saved":["openai","opencode-go"],"verified":false})");
  EXPECT_EQ(api_keys->saved_key("opencode-go"), "go-key-0123456789");
  // Forgetting a provider that has no saved key is no error; it returns the unchanged list.
  EXPECT_EQ(api_key_calls_outcome(call("api_key_forget", Json{{"provider", "anthropic"}})),
            R"(ok {"saved":["openai","opencode-go"]})");
  EXPECT_EQ(api_key_calls_outcome(call("api_key_forget", Json{{"provider", "openai"}})), R"(ok {"saved":["opencode-go"]})");
  EXPECT_EQ(api_keys->saved_key("openai"), std::nullopt);
}

TEST_F(ApiKeyCalls, ChatKeyForgetsOnlyAKeyItKnows) {
  host = with_chat_route();
  // With a provider and key present the call saves, and the malformed `forget` beside them is
  // ignored instead of failing the call.
  EXPECT_EQ(api_key_calls_outcome(call("chat_key", Json{{"provider", "openai"}, {"key", kOpenAiKey}, {"forget", "not an object"}})),
            R"(ok {"saved":["openai"]})");
  // A lone space counts as no key, because the text is trimmed before it is judged empty.
  EXPECT_EQ(api_key_calls_outcome(call("chat_key", Json{{"provider", "anthropic"}, {"key", " "}})), "error Paste the key first.");
  EXPECT_EQ(api_key_calls_outcome(call("chat_key", Json{{"forget", Json::object()}})), R"(ok {"saved":["openai"]})");

  // Taken from the key with a newline, yet it must match the key saved without one: the last call
  // of this test forgets by it.
  const std::string fingerprint = connect::key_fingerprint(std::string(kOpenAiKey) + "\n");
  std::string upper = fingerprint;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each row must leave the key saved. The last one uses a correct fingerprint under the wrong
  // provider, so provider and fingerprint have to match together.
  const struct {
    const char* name;
    Json forget;
  } kept[] = {
      {"upper-case fingerprint", Json{{"openai", upper}}},
      {"stale fingerprint", Json{{"openai", connect::key_fingerprint("sk-older")}}},
      {"not a string", Json{{"openai", 7}}},
      {"no saved key", Json{{"anthropic", fingerprint}}},
  };
  for (const auto& c : kept) {
    EXPECT_EQ(api_key_calls_outcome(call("chat_key", Json{{"forget", c.forget}})), R"(ok {"saved":["openai"]})") << c.name;
  }
  // Runs last because it removes the key that the rows above expect to find. Only the exact
  // fingerprint under its own provider does so.
  EXPECT_EQ(api_key_calls_outcome(call("chat_key", Json{{"forget", Json{{"openai", fingerprint}}}})), R"(ok {"saved":[]})");
}

TEST_F(ApiKeyCalls, AHostWithoutAStoreKeepsNoKeys) {
  // Must come before the host is opened, so that the host starts without a key store.
  api_keys.reset();
  host = with_chat_route();
  // The answer has no `kept` sentence here, since there is no file to name.
  EXPECT_EQ(api_key_calls_outcome(call("api_keys", Json::object())), R"(ok {"can_save":false,"saved":[]})");
  EXPECT_EQ(api_key_calls_outcome(call("api_key_save", Json{{"provider", "openai"}, {"key", "k"}})),
            "error this app keeps no keys; set the provider's environment variable");
  EXPECT_EQ(api_key_calls_outcome(call("api_key_forget", Json{{"provider", "openai"}})), "error this app keeps no keys");
  EXPECT_EQ(api_key_calls_outcome(call("chat_key", Json{{"forget", Json::object()}})), "error this computer keeps no keys");
}

// No answer and no log line quotes a key.
TEST_F(ApiKeyCalls, NoKeyInAnyAnswerOrInTheLog) {
  const auto home = dir.path() / "log-home";
  std::filesystem::create_directories(home);
  // An ASSERT, because without the redirect the file read below would not hold this test's lines
  // and the searches would prove nothing.
  ASSERT_TRUE(qiv::testing::redirect_log(home));
  log::set_filter("trace");
  host = with_chat_route();
  std::string answers;
  // Covers an accepted save, a refused one, the list, a save through `chat_key` and a forget, so
  // both success and error texts are searched.
  for (const auto& [method, params] : std::vector<std::pair<std::string, Json>>{
           {"api_key_save", Json{{"provider", "openai"}, {"key", kOpenAiKey}}},
           {"api_key_save", Json{{"provider", "openai"}, {"key", "sk-refused-key-0123456789abcd"}}},
           {"api_keys", Json::object()},
           {"chat_key", Json{{"provider", "openai"}, {"key", kOpenAiKey}}},
           {"api_key_forget", Json{{"provider", "openai"}}}}) {
    answers += api_key_calls_outcome(call(method, params));
  }
  // Flushed before the file is read, so that lines still buffered are searched too. The filter
  // then goes back to "warn" for tests that follow in the same process.
  log::flush();
  log::set_filter("warn");
  EXPECT_EQ(answers.find(kOpenAiKey), std::string::npos);
  // Searching for the start of the refused key also catches a shortened quote of it.
  EXPECT_EQ(answers.find("sk-refused-key"), std::string::npos);
  const std::string logged = qiv::testing::read_file(home / "qiv.log");
  EXPECT_EQ(logged.find(kOpenAiKey), std::string::npos);
  EXPECT_EQ(logged.find("sk-refused-key"), std::string::npos);
}

}  // namespace
}  // namespace qiv::ui
