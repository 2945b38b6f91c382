/*
 * Runs api_key_provider_rows against in-process fakes and checks the order, wording and
 * concurrency of the rows it returns. The fixture owns the environment map, the fake servers and a
 * scripted catalog; a test adjusts these, calls rows() and reads the result. Two tests run rows()
 * on a second thread and steer it through the catalog, whose account rows block on a condition
 * variable until the test releases them. Marks for retired models live in process-wide state, so a
 * model marked in one test stays marked for later tests in the same process.
 */
#include "qiv/model/backends/provider_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qiv/model/backends/retry.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/fake_model_services.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_ollama_service.hpp"
#include "qiv/testing/log_capture.hpp"

namespace qiv::model {
namespace {

using namespace std::chrono_literals;

// Cuts the last character unchecked. The callers pass url("/"), so what goes is the slash, and a
// path can then be appended without doubling it.
std::string root(const std::string& url) { return url.substr(0, url.size() - 1); }

// The catalog's pieces, as a test scripts them. Account rows can be held
// until another has finished, to fix the order they finish in.
class ScriptedCatalog final : public ModelCatalogSource {
 public:
  CliState cli_status(CliTool tool, std::stop_token) const override { return tool == CliTool::claude ? claude : codex; }
  std::optional<std::vector<ModelOption>> codex_model_options(std::stop_token) const override { return codex_options; }
  // The id differs by tool, which lets the JSON comparison show whose options reached which row.
  std::vector<ModelOption> builtin_options(CliTool tool) const override {
    return {{.id = tool == CliTool::claude ? "opus" : "gpt-5-codex", .label = "Built in"}};
  }
  std::expected<std::vector<ModelAccount>, std::string> accounts_list() const override { return accounts; }
  // Called from several listing threads at once, so the counters change only under mutex_. The
  // waits below give the lock up while they block, which is how further rows can enter and be
  // counted.
  std::optional<Backend> account_row(const ModelAccount& account, const std::optional<Backend>& provider_row,
                                     std::stop_token) const override {
    // Leaves before any counting, so an account without a provider row shows up neither in
    // in_progress() nor in finished_count().
    if (!provider_row) return std::nullopt;
    std::unique_lock lock(mutex_);
    ++in_progress_;
    // The peak is taken under the same lock as the increment, so a brief overshoot is recorded
    // even if no test polls at that moment.
    max_in_progress_ = std::max(max_in_progress_, in_progress_);
    finished_.notify_all();
    // Needs a second account that can finish meanwhile; if the named account were the sole one
    // running, this wait would not end.
    if (account.id == wait_for_other) finished_.wait(lock, [&] { return finished_count_ > 0; });
    // Releases are counted rather than signalled, so one given before the row gets here is not
    // lost. Without gating the condition is true at once.
    if (account.provider == "claude") finished_.wait(lock, [&] { return claude_releases_ > 0 || !gated; });
    // Uses up one release. notify_all wakes all held rows, but after one release the first to run
    // takes the count back to 0 and the others go on waiting.
    if (gated && account.provider == "claude") --claude_releases_;
    Backend row = *provider_row;
    // The account id replaces the copied provider name, which is what the tests look rows up by.
    row.provider = account.id;
    ++finished_count_;
    --in_progress_;
    finished_.notify_all();
    return row;
  }
  // Lets one held claude account row finish.
  void release_claude() const {
    std::lock_guard lock(mutex_);
    ++claude_releases_;
    // Waiters with different conditions share this variable, so waking just one could pick a
    // thread whose condition is still false and leave the right one asleep.
    finished_.notify_all();
  }
  int in_progress() const {
    std::lock_guard lock(mutex_);
    return in_progress_;
  }
  int max_in_progress() const {
    std::lock_guard lock(mutex_);
    return max_in_progress_;
  }
  int finished_count() const {
    std::lock_guard lock(mutex_);
    return finished_count_;
  }

  // The two default states differ on purpose of coverage: claude is not installed and gives the
  // "install" step, codex is installed but not signed in and gives "sign_in".
  CliState claude{.tool = CliTool::claude, .detail = "not installed (npm install -g @anthropic-ai/claude-code)"};
  CliState codex{.tool = CliTool::codex, .detail = "not signed in", .installed = true};
  std::optional<std::vector<ModelOption>> codex_options;
  std::expected<std::vector<ModelAccount>, std::string> accounts = std::vector<ModelAccount>{};
  std::string wait_for_other;
  bool gated = false;  // claude account rows wait for release_claude

 private:
  // The interface's methods are const, so the lock and the counters they change have to be
  // mutable.
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  mutable int finished_count_ = 0;
  mutable int in_progress_ = 0;
  mutable int max_in_progress_ = 0;
  mutable int claude_releases_ = 0;
};

// Member order matters here: go_list_ is built from go_server_ and clock_, and endpoint_lists_
// from clock_, so those two must be declared first.
class ProviderRowsTest : public ::testing::Test {
 protected:
  // Points Ollama at a port with no listener, so the result does not depend on whether the machine
  // running the tests has an Ollama server. Tests that want a server overwrite the variable.
  ProviderRowsTest() { env_.set("OLLAMA_HOST", root(closed_.url("/"))); }

  // Builds a fresh context on each call but passes the same go_list_ and endpoint_lists_, so what
  // those lists remember carries over between calls within one test.
  std::vector<Backend> rows() {
    return api_key_provider_rows({.env = &env_,
                                  .saved = saved_,
                                  .opencode_go = &go_list_,
                                  .endpoint_lists = &endpoint_lists_,
                                  .catalog = catalog_,
                                  .ollama_timeout = 2s});
  }
  // The reference points into the argument. With row(rows(), ...) the vector dies at the end of
  // the full expression, so callers copy the row or read a field at once. A missing provider
  // records a failure and yields a default row, and the test carries on.
  const Backend& row(const std::vector<Backend>& rows, std::string_view provider) {
    for (const auto& r : rows)
      if (r.provider == provider) return r;
    ADD_FAILURE() << "no row " << provider;
    // Static, so the reference returned for a missing row stays valid after the call.
    static const Backend none;
    return none;
  }

  qiv::testing::ClosedPort closed_;
  MapEnvironment env_;
  SavedKeyLookup saved_;
  qiv::testing::FakeHttpServer go_server_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  OpenCodeGoModelList go_list_{{.service_url = root(go_server_.url("/"))}, clock_, 2s};
  EndpointModelLists endpoint_lists_{clock_, 2s};
  std::shared_ptr<ScriptedCatalog> catalog_ = std::make_shared<ScriptedCatalog>();
};

TEST_F(ProviderRowsTest, SixRowsInOrderWithNothingConfigured) {
  // A key made of blanks must count as no key; the anthropic row below still says "no key".
  env_.set("ANTHROPIC_API_KEY", " \t ");
  const auto list = rows();
  std::vector<std::string> providers;
  for (const auto& r : list) providers.push_back(r.provider);
  EXPECT_EQ(providers, (std::vector<std::string>{"claude", "codex", "ollama", "anthropic", "openai", "opencode-go"}));
  // Comparing the printed text also pins key order and which keys are left out: the ollama row has
  // no "step", while the API rows print "fix" as null.
  EXPECT_EQ(
      print_json(backends_json(list)),
      R"j([{"provider":"claude","label":"Claude subscription","kind":"subscription","ready":false,)j"
      R"j("detail":"not installed (npm install -g @anthropic-ai/claude-code)",)j"
      R"j("fix":"npm install -g @anthropic-ai/claude-code","models":["opus"],)j"
      R"j("model_options":[{"id":"opus","label":"Built in","efforts":[]}],"step":"install"},)j"
      R"j({"provider":"codex","label":"ChatGPT subscription (Codex)","kind":"subscription","ready":false,)j"
      R"j("detail":"not signed in","fix":"codex login","models":["gpt-5-codex"],)j"
      R"j("model_options":[{"id":"gpt-5-codex","label":"Built in","efforts":[]}],"step":"sign_in"},)j"
      R"j({"provider":"ollama","label":"Ollama","kind":"local","ready":false,"detail":"not running",)j"
      R"j("fix":"ollama serve","models":[]},)j"
      R"j({"provider":"anthropic","label":"Anthropic API","kind":"api","ready":false,"detail":"no key","fix":null,)j"
      R"j("models":["claude-sonnet-5-5"]},)j"
      R"j({"provider":"openai","label":"OpenAI API","kind":"api","ready":false,"detail":"no key","fix":null,)j"
      R"j("models":["gpt-5"]},)j"
      R"j({"provider":"opencode-go","label":"OpenCode Go","kind":"api","ready":false,"detail":"No key",)j"
      R"j("fix":null,"models":[]}])j");
  // Without a key the OpenCode Go server must not be asked for its models at all.
  EXPECT_TRUE(go_server_.requests().empty());

  env_.set("ANTHROPIC_API_KEY", "sk-ant");
  EXPECT_EQ(print_json(backends_json({row(rows(), "anthropic")})),
            R"j([{"provider":"anthropic","label":"Anthropic API","kind":"api","ready":true,"detail":"key set",)j"
            R"j("fix":null,"models":["claude-sonnet-5-5"]}])j");
}

TEST_F(ProviderRowsTest, TheOllamaRowFollowsTheServer) {
  qiv::testing::FakeOllamaService none(std::vector<std::string>{});
  env_.set("OLLAMA_HOST", none.base_url());
  const Backend empty = row(rows(), "ollama");
  EXPECT_FALSE(empty.ready);
  EXPECT_EQ(empty.detail, "running, no models pulled");
  EXPECT_EQ(empty.fix, "ollama pull qwen3:4b-instruct");

  qiv::testing::FakeOllamaService two({"qwen3:4b-instruct", "old-model:1b"});
  env_.set("OLLAMA_HOST", two.base_url());
  // Marked before the listing is built, since retired models are dropped as its last step. Of the
  // two models the server reports, one remains.
  mark_retired("ollama", "old-model:1b");
  const Backend running = row(rows(), "ollama");
  EXPECT_TRUE(running.ready);
  EXPECT_EQ(running.detail, "running");
  EXPECT_EQ(running.models, std::vector<std::string>{"qwen3:4b-instruct"}) << "a retired model is dropped";
}

TEST_F(ProviderRowsTest, TheOpenCodeGoRowSaysWhereItsKeyIs) {
  go_server_.on("GET", "/inference/go/v1/models",
                [](const auto&) { return qiv::testing::Reply::whole(200, R"({"data":[{"id":"kimi-k2.7-code"}]})"); });
  // Answers for one variable and none for the rest, so the saved key cannot make other rows ready.
  saved_ = [](std::string_view variable) -> std::optional<std::string> {
    if (variable == "OPENCODE_GO_API_KEY") return "saved";
    return std::nullopt;
  };
  env_.set("OPENCODE_GO_API_KEY", "env");
  Backend go = row(rows(), "opencode-go");
  // Both keys are present at this point, so this shows that the environment wins over the saved
  // key.
  EXPECT_EQ(go.detail, "Environment key set");
  EXPECT_EQ(go.models, std::vector<std::string>{"kimi-k2.7-code"});
  EXPECT_TRUE(go.ready);
  env_.unset("OPENCODE_GO_API_KEY");
  EXPECT_EQ(row(rows(), "opencode-go").detail, "Key saved");
  saved_ = {};
  EXPECT_EQ(row(rows(), "opencode-go").detail, "No key") << "also with a cached list";
  // Three listings, one request: the first fetches the models, the second sends nothing although
  // the key changed from "env" to "saved", and the third has no key.
  EXPECT_EQ(go_server_.requests().size(), 1u);
}

TEST_F(ProviderRowsTest, EndpointsThenAccounts) {
  qiv::testing::FakeOpenAiService lab("");
  lab.models({"qwen3"});
  // Both endpoints use one server, and just lab gets a key. The zed row therefore shows that the
  // key variable is derived from the endpoint's name.
  env_.set("QIV_ENDPOINTS", "lab=" + lab.base_url() + ",zed=" + lab.base_url());
  env_.set("LAB_API_KEY", "k");
  catalog_->accounts = std::vector<ModelAccount>{{.id = "claude~first", .provider = "claude", .revision = 1}, {.id = "lab~second", .provider = "lab", .revision = 1}};
  // Holds claude~first until lab~second has finished, which can happen only if the two rows are
  // worked on at the same time.
  catalog_->wait_for_other = "claude~first";
  const auto list = rows();
  std::vector<std::string> providers;
  for (const auto& r : list) providers.push_back(r.provider);
  // The account rows follow every provider row. Which of two account rows
  // lands first is not pinned: the fake can see a row finish but not the
  // moment the listing records it.
  ASSERT_EQ(providers.size(), 10u);
  // Six fixed rows and two endpoints fill positions 0 to 7, and two accounts make ten. The size
  // check has to be an ASSERT, because begin() + 8 on a shorter list would be out of bounds.
  EXPECT_EQ(std::vector(providers.begin(), providers.begin() + 8),
            (std::vector<std::string>{"claude", "codex", "ollama", "anthropic", "openai", "opencode-go", "lab", "zed"}));
  EXPECT_TRUE(std::ranges::is_permutation(std::vector(providers.begin() + 8, providers.end()),
                                          std::vector<std::string>{"lab~second", "claude~first"}));
  EXPECT_EQ(row(list, "lab~second").detail, "connected") << "an account row starts from its provider's row";
  EXPECT_EQ(row(list, "zed").detail, "no key (ZED_API_KEY)");
}

// Skips the six fixed rows, so it gives the accounts alone only when no named endpoints are
// configured.
std::vector<std::string> account_providers(const std::vector<Backend>& list) {
  std::vector<std::string> out;
  for (std::size_t i = 6; i < list.size(); ++i) out.push_back(list[i].provider);
  return out;
}

TEST_F(ProviderRowsTest, AnAccountWithoutAProviderRowHasNoRow) {
  catalog_->accounts = std::vector<ModelAccount>{{.id = "gone~a", .provider = "gone"},
                                                 {.id = "anthropic~b", .provider = "anthropic"}};
  EXPECT_EQ(account_providers(rows()), std::vector<std::string>{"anthropic~b"});
}

TEST_F(ProviderRowsTest, SixSlowAccountsRunFourAtATime) {
  std::vector<ModelAccount> six;
  for (int i = 0; i < 6; ++i) six.push_back({.id = "claude~" + std::to_string(i), .provider = "claude"});
  catalog_->accounts = six;
  catalog_->gated = true;
  // Declared before the thread, so it outlives it. The thread writes it and the test reads it
  // after join(), which orders the two without a lock.
  std::vector<Backend> list;
  std::jthread listing([&] { list = rows(); });
  ASSERT_TRUE(qiv::testing::eventually([&] { return catalog_->in_progress() == 4; }));
  // Frees one row at a time and waits for it to finish; as a place becomes free, one of the two
  // accounts still waiting may start, and the number running must stay at four or below.
  for (int released = 0; released < 6; ++released) {
    catalog_->release_claude();
    ASSERT_TRUE(qiv::testing::eventually([&] { return catalog_->finished_count() == released + 1; }));
    EXPECT_LE(catalog_->in_progress(), 4);
  }
  listing.join();
  EXPECT_EQ(catalog_->max_in_progress(), 4);
  EXPECT_EQ(account_providers(list).size(), 6u);
}

TEST_F(ProviderRowsTest, KeyAccountsComeInAccountOrderAheadOfASlowerToolAccount) {
  catalog_->accounts = std::vector<ModelAccount>{{.id = "claude~slow", .provider = "claude"},
                                                 {.id = "anthropic~a", .provider = "anthropic"},
                                                 {.id = "openai~b", .provider = "openai"},
                                                 {.id = "anthropic~c", .provider = "anthropic"}};
  catalog_->gated = true;
  std::vector<Backend> list;
  std::jthread listing([&] { list = rows(); });
  // The key accounts finish while the tool account is still held.
  ASSERT_TRUE(qiv::testing::eventually([&] { return catalog_->finished_count() == 3; }));
  catalog_->release_claude();
  listing.join();
  EXPECT_EQ(account_providers(list),
            (std::vector<std::string>{"anthropic~a", "openai~b", "anthropic~c", "claude~slow"}));
}

TEST_F(ProviderRowsTest, AFailingAccountListingIsLoggedAndLeavesTheRest) {
  // Has to exist before rows() runs, so that the warning is written while the capture is in place.
  qiv::testing::LogCapture log("warn");
  catalog_->accounts = std::unexpected(std::string("the secrets file is sealed"));
  EXPECT_EQ(rows().size(), 6u);
  EXPECT_NE(log.text().find("model accounts could not be listed"), std::string::npos);
  EXPECT_NE(log.text().find("the secrets file is sealed"), std::string::npos);
}

}  // namespace
}  // namespace qiv::model
