/*
 * Checks which source serves a provider name, what each refusal says and how model texts are
 * split, with fakes in place of real back ends, accounts and endpoints. StubClient puts the
 * provider and model it was built with into spec(), so one string comparison shows both the route
 * taken and the model passed on. The fixture starts with nothing registered or installed, and each
 * test adds what it needs, since some refusals depend on that absence. Most tests loop over a
 * table of cases; the last two call the free split functions without a factory.
 */
#include "qiv/model/factory.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::model {
namespace {

// Stands for a back end's client: remembers what it was built with.
class StubClient final : public ModelClient {
 public:
  StubClient(std::string provider, std::optional<std::string> model)
      : provider_(std::move(provider)), model_(std::move(model)) {}
  ReplyResult ask(std::string_view, Messages, Tools, std::stop_token) const override { return ModelReply{}; }
  // Has the shape split_model_spec expects of a current label: the provider is the first word.
  std::string label() const override { return provider_ + " " + model_.value_or("(none)"); }
  // "(none)" keeps an absent model apart from an empty one: "claude:(none)" against
  // "opencode-go:".
  std::string spec() const override { return provider_ + ":" + model_.value_or("(none)"); }

 private:
  std::string provider_;
  std::optional<std::string> model_;
};

BackEndMaker stub_maker(std::string provider) {
  // The name is captured by value because the factory keeps the maker after stub_maker has
  // returned.
  return [provider](const std::optional<std::string>& model) -> ClientResult {
    return std::make_unique<StubClient>(provider, model);
  };
}

// The fields are public and the factory holds a shared pointer to this object, so a test can
// change accounts or failures after set_accounts and the next create sees it.
class FakeAccounts final : public ModelAccounts {
 public:
  std::vector<ModelAccount> accounts;
  std::optional<ModelError> lookup_failure;

  std::expected<std::optional<ModelAccount>, ModelError> find(std::string_view id) const override {
    // Tested before the list, so a set failure wins even when the account exists.
    if (lookup_failure) return std::unexpected(*lookup_failure);
    for (const auto& a : accounts)
      if (a.id == id) return a;
    return std::nullopt;
  }
  std::expected<void, ModelError> resolve(const ModelAccount&) const override { return {}; }
  std::expected<std::unique_ptr<ModelClient>, ModelError> client_create(const ModelAccount& account,
                                                                        std::string_view model) const override {
    // The stub is named after the account id, not the account's provider, so spec() shows that the
    // client came through the account.
    return std::make_unique<StubClient>(account.id, std::string(model));
  }
  SharedBackend backend_for(std::string_view, std::string_view) const override { return nullptr; }
};

class FakeEndpoint final : public EndpointHandle {
 public:
  explicit FakeEndpoint(std::optional<std::string> credential) : credential_(std::move(credential)) {}
  std::expected<std::string, std::string> key() const override {
    if (credential_) return *credential_;
    // The text names corp whichever endpoint is asked; the NamedEndpoints test expects exactly
    // these words for "nokey".
    return std::unexpected(std::string("add an API key for corp in Models"));
  }
  ClientResult client(std::string_view provider, std::string_view model, std::string credential) const override {
    last_credential = credential;
    return std::make_unique<StubClient>(std::string(provider), std::string(model));
  }
  // Mutable because client() is const; it lets a test see which credential the factory handed
  // over.
  mutable std::string last_credential;

 private:
  std::optional<std::string> credential_;
};

class FakeEndpoints final : public NamedEndpoints {
 public:
  // The transparent comparator std::less<> lets find take a string_view without building a
  // std::string.
  std::map<std::string, std::shared_ptr<FakeEndpoint>, std::less<>> by_name;
  std::shared_ptr<const EndpointHandle> take(std::string_view name) const override {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
  }
};

// Written out again because the constant in factory.cpp is local to that file; a change of wording
// there must be repeated here.
constexpr const char* kUnknown =
    "unknown provider (use ollama|openai|anthropic|opencode-go|claude|codex|mock, or a named endpoint)";

class ProviderFactoryTest : public ::testing::Test {
 protected:
  void register_all() {
    // The stubs get their names from provider_name, so a wrong row in the table of built-ins would
    // show up in the expected specs.
    for (auto b : {BackEnd::ollama, BackEnd::openai, BackEnd::anthropic, BackEnd::opencode_go, BackEnd::claude,
                   BackEnd::codex})
      factory_.register_back_end(b, stub_maker(std::string(provider_name(b))));
  }

  MapEnvironment env_;
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  std::shared_ptr<FakeEndpoints> endpoints_ = std::make_shared<FakeEndpoints>();
  // Declared after env_ because it keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  ProviderFactory factory_{env_};
};

// One row: the arguments for create, and the kind and full message of the error it must return.
struct Refusal {
  const char* provider;
  std::optional<std::string> model;
  ModelErrorKind kind;
  const char* text;
};

// The two opencode-go rows fix the order of the checks: without a model the refusal is about the
// model, and with "kimi" it is about the back end that is not registered.
TEST_F(ProviderFactoryTest, RefusesWithItsOwnWordsBeforeAnyBackEndIsRegistered) {
  // An empty set of accounts is installed so that "claude~work" is looked up here and not in the
  // accounts of the whole program.
  factory_.set_accounts(accounts_);
  const Refusal cases[] = {
      {"mock", std::nullopt, ModelErrorKind::MissingCredential, "missing credential: QIV_MOCK_SCRIPT"},
      {"mock", "any", ModelErrorKind::MissingCredential, "missing credential: QIV_MOCK_SCRIPT"},
      {"opencode-go", std::nullopt, ModelErrorKind::Provider, "opencode-go error: choose an OpenCode Go model"},
      {"anthropic", std::nullopt, ModelErrorKind::Provider, "anthropic error: the anthropic back end is not built yet"},
      {"ollama", "llama3", ModelErrorKind::Provider, "ollama error: the ollama back end is not built yet"},
      {"openai", std::nullopt, ModelErrorKind::Provider, "openai error: the openai back end is not built yet"},
      {"opencode-go", "kimi", ModelErrorKind::Provider, "opencode-go error: the opencode-go back end is not built yet"},
      {"claude", std::nullopt, ModelErrorKind::Provider, "claude error: the claude back end is not built yet"},
      {"codex", "gpt-5", ModelErrorKind::Provider, "codex error: the codex back end is not built yet"},
      {"claude~work", std::nullopt, ModelErrorKind::MissingCredential, "missing credential: Choose an account in Models."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto client = factory_.create(c.provider, c.model);
    // Must be an ASSERT: calling error() on a result that holds a client is undefined.
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, c.kind);
    EXPECT_EQ(client.error().message, c.text);
  }
}

TEST_F(ProviderFactoryTest, UnknownProvidersIncludingOtherLetterCase) {
  // With every back end registered, a refusal can come only from the name. The row " ollama" shows
  // that create does not trim, and "OpenAI" that letter case counts.
  register_all();
  for (const char* provider : {"", "OpenAI", "Mock", "llama", " ollama"}) {
    SCOPED_TRACE(provider);
    auto client = factory_.create(provider, "m");
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().kind, ModelErrorKind::Provider);
    EXPECT_EQ(client.error().provider, provider);
    // The provider is repeated as given, so the empty name yields a message that starts with a
    // space.
    EXPECT_EQ(client.error().message, std::string(provider) + " error: " + kUnknown);
  }
}

TEST_F(ProviderFactoryTest, BuiltInsGetTheirDefaultModels) {
  register_all();
  const struct {
    const char* provider;
    std::optional<std::string> model;
    // The expected spec() of the stub, which shows whether a default was filled in: "openai"
    // without a model gives "openai:gpt-4o-mini".
    const char* spec;
  } cases[] = {
      {"ollama", std::nullopt, "ollama:qwen3:4b-instruct"},
      {"ollama", "llama3", "ollama:llama3"},
      {"openai", std::nullopt, "openai:gpt-4o-mini"},
      {"anthropic", std::nullopt, "anthropic:claude-sonnet-5-5"},
      {"opencode-go", "", "opencode-go:"},  // only an absent model is refused here
      {"opencode-go", "kimi-k2", "opencode-go:kimi-k2"},
      {"claude", std::nullopt, "claude:(none)"},  // absent stays absent
      {"codex", "gpt-5-codex", "codex:gpt-5-codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto client = factory_.create(c.provider, c.model);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    EXPECT_EQ((*client)->spec(), c.spec);
  }
}

TEST_F(ProviderFactoryTest, ABackEndsOwnFailureComesBackUnchanged) {
  factory_.register_back_end(BackEnd::anthropic, [](const std::optional<std::string>&) -> ClientResult {
    return std::unexpected(missing_credential("ANTHROPIC_API_KEY"));
  });
  auto client = factory_.create("anthropic", std::nullopt);
  ASSERT_FALSE(client.has_value());
  // Compares the whole error, not just its message, so a prefix or another kind added by the
  // factory would fail here.
  EXPECT_EQ(client.error(), missing_credential("ANTHROPIC_API_KEY"));
}

TEST_F(ProviderFactoryTest, MockComesFromTheScriptAndIgnoresTheModel) {
  testing::TempDir dir;
  env_.set("QIV_MOCK_SCRIPT", dir.write("s.json", R"([{"content":"hi"}])").string());
  for (std::optional<std::string> model : {std::optional<std::string>{}, std::optional<std::string>{"gpt-9"}}) {
    auto client = factory_.create("mock", model);
    ASSERT_TRUE(client.has_value()) << client.error().message;
    EXPECT_EQ((*client)->spec(), "mock-script");
    // The script holds one reply, yet both turns of the loop get "hi", because each create builds
    // a new client from the file.
    EXPECT_EQ((*client)->ask("", {}, {}, {})->text, "hi");
  }

  env_.set("QIV_MOCK_SCRIPT", (dir / "absent.json").string());
  auto missing = factory_.create("mock", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, since the rest of the message depends on the temporary path.
  EXPECT_TRUE(missing.error().message.starts_with("mock error: reading ")) << missing.error().message;

  env_.set("QIV_MOCK_SCRIPT", "\xff");
  EXPECT_EQ(factory_.create("mock", std::nullopt).error(), missing_credential("QIV_MOCK_SCRIPT"))
      << "a value that is not UTF-8 counts as unset";
}

TEST_F(ProviderFactoryTest, AccountIdsComeFirst) {
  register_all();
  factory_.set_accounts(accounts_);
  factory_.set_named_endpoints(endpoints_);
  accounts_->accounts.push_back({.id = "claude~work", .provider = "claude", .revision = 3});
  // Endpoints with the same names as the account ids are planted as decoys: if create asked the
  // endpoints for a name with "~", "codex~gone" would yield a client instead of a refusal.
  endpoints_->by_name.emplace("claude~work", std::make_shared<FakeEndpoint>("k"));
  endpoints_->by_name.emplace("codex~gone", std::make_shared<FakeEndpoint>("k"));

  auto bound = factory_.create("claude~work", "opus");
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ((*bound)->spec(), "claude~work:opus");
  EXPECT_EQ((*factory_.create("claude~work", std::nullopt))->spec(), "claude~work:") << "no model: empty text";

  auto gone = factory_.create("codex~gone", "m");
  ASSERT_FALSE(gone.has_value()) << "never reaches the endpoint of that name";
  EXPECT_EQ(gone.error().message, "missing credential: Choose an account in Models.");

  // The account is still in the list, so the error can come only from the failed lookup.
  accounts_->lookup_failure = provider_error("claude", "the secrets file is sealed");
  EXPECT_EQ(factory_.create("claude~work", "opus").error(), *accounts_->lookup_failure);
}

TEST_F(ProviderFactoryTest, NamedEndpoints) {
  register_all();
  factory_.set_named_endpoints(endpoints_);
  // Kept in a variable so that the test can read last_credential after the factory has used the
  // endpoint.
  auto corp = std::make_shared<FakeEndpoint>("sk-corp");
  endpoints_->by_name.emplace("corp", corp);
  endpoints_->by_name.emplace("nokey", std::make_shared<FakeEndpoint>(std::nullopt));
  endpoints_->by_name.emplace("ollama", std::make_shared<FakeEndpoint>("k"));

  auto client = factory_.create("corp", " gpt-5 ");
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE((*client)->label().starts_with("corp ")) << (*client)->label();
  EXPECT_EQ((*client)->spec(), "corp: gpt-5 ") << "the model is passed as given";
  EXPECT_EQ(corp->last_credential, "sk-corp");

  // An absent model and one of two spaces take the same path: the second is empty once trimmed.
  for (std::optional<std::string> model : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    auto refused = factory_.create("corp", model);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "corp error: say which model: corp:<model>");
  }

  // The model has to be given here, because create_named checks it before it asks for the key.
  auto no_key = factory_.create("nokey", "m");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error(), missing_credential("add an API key for corp in Models"));

  EXPECT_EQ((*factory_.create("ollama", std::nullopt))->spec(), "ollama:qwen3:4b-instruct")
      << "a built-in name wins over an endpoint of that name";
}

// A named model follows split_model_spec: a text before ":" that is no
// provider is part of the model (an Ollama tag), and only a provider that
// no back end serves is refused, with the words `create` would use.
TEST_F(ProviderFactoryTest, NamedSpecsAreRefusedOnlyForAProviderNoBackEndServes) {
  // Only ollama is registered, which makes openai a name that split recognises but no back end
  // serves.
  factory_.register_back_end(BackEnd::ollama, stub_maker("ollama"));
  factory_.set_named_endpoints(endpoints_);
  endpoints_->by_name.emplace("corp", std::make_shared<FakeEndpoint>("k"));
  struct Case {
    const char* spec;
    const char* label;                    // the present client's
    std::optional<std::string> provider;  // QIV_PROVIDER
    SpecParts parts;
    std::optional<std::string> refusal;
  };
  // In the row " bogus : x " neither the text before the colon nor the first word is a provider,
  // so the trimmed whole is the model and ollama the fallback. With the label "corp gpt-5",
  // "qwen3:4b" goes to corp instead, because the first word of the label is a known endpoint.
  const Case cases[] = {
      {"qwen3:4b", "", std::nullopt, {"ollama", "qwen3:4b"}, std::nullopt},
      {"bogus:x", "", std::nullopt, {"ollama", "bogus:x"}, std::nullopt},
      {" bogus : x ", "", std::nullopt, {"ollama", "bogus : x"}, std::nullopt},
      {"qwen3:4b", "corp gpt-5", std::nullopt, {"corp", "qwen3:4b"}, std::nullopt},
      {"ollama:qwen3:4b", "", std::nullopt, {"ollama", "qwen3:4b"}, std::nullopt},
      {"mock:anything", "", std::nullopt, {"mock", "anything"}, std::nullopt},
      {"corp:gpt-5", "", std::nullopt, {"corp", "gpt-5"}, std::nullopt},
      {"claude~0f8fad5b-d9cb-469f-a165-70867728950e:opus", "", std::nullopt,
       {"claude~0f8fad5b-d9cb-469f-a165-70867728950e", "opus"}, std::nullopt},
      {"qwen3", "", std::nullopt, {"ollama", "qwen3"}, std::nullopt},
      {"openai:gpt-5", "", std::nullopt, {"openai", "gpt-5"}, "openai error: the openai back end is not built yet"},
      {"openai gpt-5", "", std::nullopt, {"openai", "gpt-5"}, "openai error: the openai back end is not built yet"},
      {"qwen3:4b", "openai gpt-5", std::nullopt, {"openai", "qwen3:4b"},
       "openai error: the openai back end is not built yet"},
      {"qwen3:4b", "", "bogus", {"bogus", "qwen3:4b"}, std::string("bogus error: ") + kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " / " + c.label);
    // All rows share env_, so a value set by an earlier row must not reach the next one.
    env_.unset("QIV_PROVIDER");
    if (c.provider) env_.set("QIV_PROVIDER", *c.provider);
    const auto parts = factory_.split(c.spec, c.label);
    EXPECT_EQ(parts, c.parts);
    const auto refused = factory_.named_spec_refusal(c.spec, c.label);
    // Maps the optional error to its optional message, so "not refused" and the exact words are
    // checked by one comparison.
    EXPECT_EQ(refused.transform([](const ModelError& e) { return e.message; }), c.refusal);
    if (refused) {
      auto client = factory_.create(parts.provider, parts.model);
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error(), *refused) << "the same refusal as making the client";
    }
  }
  env_.unset("QIV_PROVIDER");
}

TEST_F(ProviderFactoryTest, FromEnvironment) {
  register_all();
  const struct {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> spec;  // none: refused
  } cases[] = {
      {std::nullopt, std::nullopt, "ollama:qwen3:4b-instruct"},
      {std::nullopt, "llama3", "ollama:llama3"},
      {"openai", std::nullopt, "openai:gpt-4o-mini"},
      {"codex", " gpt-5 ", "codex: gpt-5 "},
      {" openai", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider.value_or("(unset)") + "/" + c.model.value_or("(unset)"));
    env_.unset("QIV_PROVIDER");
    env_.unset("QIV_MODEL");
    if (c.provider) env_.set("QIV_PROVIDER", *c.provider);
    if (c.model) env_.set("QIV_MODEL", *c.model);
    auto client = factory_.from_env();
    ASSERT_EQ(client.has_value(), c.spec.has_value());
    if (client) {
      EXPECT_EQ((*client)->spec(), *c.spec);
    }
  }
}

TEST(SplitSpec, SplitsAtTheFirstColonAndTrims) {
  const struct {
    const char* spec;
    SpecParts parts;
  } cases[] = {
      {"ollama:qwen3:4b-instruct", {"ollama", "qwen3:4b-instruct"}},
      {"ollama : qwen3:4b", {"ollama", "qwen3:4b"}},
      {"openai", {"openai", ""}},
      {"  openai\t", {"openai", ""}},
      {":x", {"", "x"}},
      {"claude~work:\xe2\x80\x83opus\xc2\xa0", {"claude~work", "opus"}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_spec(c.spec), c.parts) << c.spec;
}

TEST(SplitModelSpec, SplitsAtAKnownProviderElseFallsBackToTheCurrentClient) {
  FakeEndpoints endpoints;
  endpoints.by_name["work"] = std::make_shared<FakeEndpoint>(std::string("k"));
  MapEnvironment env;
  MapEnvironment env_with_provider;
  // Used by the "someone else" row: that label starts with no known provider, so the choice falls
  // to this variable. The same model with an empty environment and label ends at "ollama".
  env_with_provider.set("QIV_PROVIDER", "openai");
  const struct {
    const char* text;
    const char* label;
    const Environment* env;
    // "claude~work:opus" has no UUID after the "~", so it is not an account id here and the whole
    // text becomes a model of ollama. The row with a full UUID does split at its colon.
    SpecParts parts;
  } cases[] = {
      {"anthropic:claude-opus", "", &env, {"anthropic", "claude-opus"}},
      {"anthropic claude-opus", "", &env, {"anthropic", "claude-opus"}},
      {"  anthropic: claude-opus \t", "", &env, {"anthropic", "claude-opus"}},
      {"anthropic claude-opus extra", "", &env, {"anthropic", "claude-opus"}},
      {"work:llama3", "", &env, {"work", "llama3"}},
      {"claude~0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e:opus", "", &env,
       {"claude~0b6c0f4e-6a55-4f0e-9a39-5f1f0b1d2c3e", "opus"}},
      // A colon after an unknown word is part of the model.
      {"qwen3:4b", "ollama qwen3:8b", &env, {"ollama", "qwen3:4b"}},
      {"qwen3:4b", "mock mock-script", &env, {"mock", "qwen3:4b"}},
      {"claude~work:opus", "", &env, {"ollama", "claude~work:opus"}},
      {"qwen3:4b", "someone else", &env_with_provider, {"openai", "qwen3:4b"}},
      {"qwen3:4b", "", &env, {"ollama", "qwen3:4b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_model_spec(c.text, c.label, &endpoints, *c.env), c.parts) << c.text;
  }
}

}  // namespace
}  // namespace qiv::model
