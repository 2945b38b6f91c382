/*
 * Plays the app server with shell scripts and checks what codex_models_for and codex_account_email
 * return, which lines they sent, and what is left in the model tables. A script answers in a fixed
 * order: id 1 is the handshake, so the first question has id 2 and further pages count up from
 * there. The fixture clears the process-wide tables and accounts around each test, which lets a
 * test read a table as the result of its own listings.
 */
#include "qiv/model/catalog/codex_models.hpp"

#include <gtest/gtest.h>

#include "qiv/model/catalog/catalog_test_support.hpp"
#include "qiv/model/cli/codex_app/scripted_server.hpp"
#include "qiv/model/cli/model_spec.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/json_text.hpp"

namespace qiv::model {
namespace {

using cli::scripted::lines_in;
using cli::scripted::script;
using qiv::testing::FakeCliTool;

// The handshake, then the server's pid kept in $FAKE_DIR/pid.
std::string served(std::string_view pages) {
  // The pid is written before the first message is read, so a server killed in the middle of a
  // listing has still left it.
  return script(std::string(R"(echo $$ > "$FAKE_DIR/pid"
got; say '{"id":1,"result":{}}'
got
)") + std::string(pages));
}

// Here next is raw JSON: a quoted string is a cursor, "null" is sent as null, and an empty view
// leaves nextCursor out. With id 2, data {"id":"m1"} and next "a" in quotes, the reply is
// {"id":2,"result":{"data":[{"id":"m1"}],"nextCursor":"a"}}.
std::string page(int id, std::string_view data, std::string_view next) {
  return "got; say '{\"id\":" + std::to_string(id) + ",\"result\":{\"data\":[" + std::string(data) + "]" +
         (next.empty() ? "" : ",\"nextCursor\":" + std::string(next)) + "}}'\n";
}

// Also false when no pid was written, so a server that never started does not pass as one that
// ended.
bool server_gone(const FakeCliTool& tool) { return process_gone(tool.file("pid")); }

// None and an empty list both give no ids, so tests that must tell them apart compare the optional
// itself.
std::vector<std::string> ids(const std::optional<std::vector<ModelOption>>& options) {
  std::vector<std::string> out;
  if (options) {
    for (const auto& o : *options) out.push_back(o.id);
  }
  return out;
}

class CodexModels : public ::testing::Test {
 protected:
  void SetUp() override {
    cli::codex_model_tables_clear();
    set_model_accounts(accounts);
  }
  void TearDown() override {
    cli::codex_model_tables_clear();
    set_model_accounts(nullptr);
  }
  // Points the environment at the given tool on each call, so one test can list from several tools
  // in turn.
  std::optional<std::vector<ModelOption>> list(const FakeCliTool& codex, const std::optional<ModelAccount>& account = {},
                                               std::chrono::milliseconds limit = kCodexModelsTimeout) {
    env.set("QIV_CODEX_BIN", codex.program().string());
    return codex_models_for(account, {}, {.env = &env, .limit = limit});
  }
  std::shared_ptr<ScriptedAccounts> accounts = std::make_shared<ScriptedAccounts>();
  MapEnvironment env{{"PATH", "/usr/bin:/bin"}};
};

TEST_F(CodexModels, PagesFollowTheCursorsUntilTheyEnd) {
  struct Case {
    std::string pages;
    std::vector<std::string> ids;
    std::vector<Json> cursors;  // sent with each "model/list"
  };
  // The cases end in different ways: no cursor, a cursor repeated ("a" after "a"), an empty cursor
  // repeated, and null. An empty string is still a cursor, sent once before its repeat ends the
  // listing. In the last case a page without data adds nothing, but its cursor "x" is followed.
  const Case cases[] = {
      {page(2, R"({"id":"m1"})", R"("a")") + page(3, R"({"id":"m2"})", R"("b")") + page(4, R"({"id":"m3"})", ""),
       {"m1", "m2", "m3"},
       {Json(), "a", "b"}},
      {page(2, R"({"id":"m1"})", R"("a")") + page(3, R"({"id":"m2"})", R"("a")"), {"m1", "m2"}, {Json(), "a"}},
      {page(2, R"({"id":"m1"})", R"("")") + page(3, R"({"id":"m2"})", R"("")"), {"m1", "m2"}, {Json(), ""}},
      {"got; say '{\"id\":2,\"result\":{\"nextCursor\":\"x\"}}'\n" + page(3, R"({"id":"m2"})", "null"), {"m2"},
       {Json(), "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    FakeCliTool codex("codex", served(c.pages + "cat >/dev/null\n"));
    EXPECT_EQ(ids(list(codex)), c.ids);
    const auto lines = lines_in(codex);
    // Two handshake lines, then one request for each page: five lines for the first case. A
    // request too many would fail here.
    ASSERT_EQ(lines.size(), 2 + c.cursors.size());
    for (std::size_t i = 0; i < c.cursors.size(); ++i) {
      // The first request carries a null cursor rather than leaving the field out.
      EXPECT_EQ(qiv::testing::json_text(lines[2 + i])["params"],
                (Json{{"cursor", c.cursors[i]}, {"includeHidden", false}}));
    }
  }
}

TEST_F(CodexModels, AListingIsRememberedAndAFailedOneLeavesTheMaps) {
  // The id "a" comes twice with different efforts, and the third entry has a "model" but no "id",
  // so its id must come out as "b".
  FakeCliTool first("codex", served(page(2, R"({"id":"a","supportedReasoningEfforts":[{"reasoningEffort":"low"}]},{"id":"a"},{"model":"b","displayName":"B","defaultReasoningEffort":"high"})", "") +
                                    "cat >/dev/null\n"));
  const auto options = list(first);
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, (std::vector<ModelOption>{{"a", "a", {"low"}}, {"a", "a", {}}, {"b", "B", {}, "high"}}));
  // The second "a" overwrote the first, so "low" is gone from the map though the returned list
  // still has it.
  EXPECT_EQ(cli::codex_model_table(), (cli::CodexModelMap{{"a", {}}, {"b", {}}}));

  FakeCliTool second("codex", served(page(2, R"({"id":"c"})", "") + "cat >/dev/null\n"));
  ASSERT_TRUE(list(second));
  // The map was replaced, not merged: "a" and "b" are gone.
  EXPECT_EQ(cli::codex_model_table(), (cli::CodexModelMap{{"c", {}}}));

  // Page 3 fails: nothing of pages 1 and 2, the server still stopped.
  FakeCliTool failing("codex", served(page(2, R"({"id":"x"})", R"("p")") + page(3, R"({"id":"y"})", R"("q")") +
                                      "got; say '{\"id\":4,\"error\":{\"code\":-32603,\"message\":\"internal\"}}'\n"
                                      "cat >/dev/null\n"));
  EXPECT_EQ(list(failing), std::nullopt);
  // No polling is needed: without a stop request, a failed answer still goes through the orderly
  // shutdown, which is waited for.
  EXPECT_TRUE(server_gone(failing));
  FakeCliTool empty("codex", served(page(2, "", "") + "cat >/dev/null\n"));
  EXPECT_EQ(list(empty), std::nullopt);
  // Neither the failed nor the empty listing changed what the second one stored.
  EXPECT_EQ(cli::codex_model_table(), (cli::CodexModelMap{{"c", {}}}));
}

TEST_F(CodexModels, AServerRequestIsRefusedAndTheListingGoesOn) {
  // The server asks something of its own while the listing is pending. The second got reads the
  // refusal, so the page is sent only after the host has answered.
  FakeCliTool codex("codex", served(R"(got; say '{"jsonrpc":"2.0","id":"s1","method":"item/tool/call","params":{}}'
got; say '{"id":2,"result":{"data":[{"id":"m"}]}}'
cat >/dev/null
)"));
  EXPECT_EQ(ids(list(codex)), std::vector<std::string>{"m"});
  const auto lines = lines_in(codex);
  ASSERT_EQ(lines.size(), 4u);
  // Index 3 follows two handshake lines and the "model/list" request. The refusal repeats the
  // string id "s1"; -32601 is JSON-RPC's code for a method not found.
  EXPECT_EQ(qiv::testing::json_text(lines[3]),
            (Json{{"jsonrpc", "2.0"},
                  {"id", "s1"},
                  {"error", {{"code", -32601}, {"message", "not available: the host runs its own tools"}}}}));
}

TEST_F(CodexModels, TheLimitEndsTheServerAtOnceAndLeavesBothMaps) {
  // Seeded so that a map left alone can be told from one that was cleared.
  cli::codex_model_table_replace({{"kept", {}}});
  // Reads the listing request and never answers it, so the limit has to end the call.
  FakeCliTool slow("codex", served("got; sleep 1000\n"));
  // The limit must outlast the server's start on a loaded machine, or the pid it leaves is never written.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(list(slow, std::nullopt, std::chrono::milliseconds(1500)), std::nullopt);
  // Far below the script's 1000 seconds, with room above the 1.5 second limit for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  // Polled, unlike after a failed page: a passed limit kills the server without the orderly wait,
  // so its end may show a little later.
  EXPECT_TRUE(qiv::testing::eventually([&] { return server_gone(slow); }));
  EXPECT_EQ(cli::codex_model_table(), (cli::CodexModelMap{{"kept", {}}}));
}

TEST_F(CodexModels, AnAccountKeepsAMapPerRevision) {
  ModelAccount account{.id = "codex~1b4e28ba-2fa1-11d2-883f-0016d3cca427", .provider = "codex", .name = "Work"};
  accounts->save(account);
  FakeCliTool first("codex", served(page(2, R"({"id":"old"})", "") + "cat >/dev/null\n"));
  ASSERT_TRUE(list(first, account));
  // Saving under the same id replaces the account, so revision 0 no longer serves, yet the map
  // stored for it must stay.
  account.revision = 1;
  accounts->save(account);
  FakeCliTool second("codex", served(page(2, R"({"id":"new"})", "") + "cat >/dev/null\n"));
  ASSERT_TRUE(list(second, account));
  EXPECT_EQ(cli::codex_account_model_table(account.id + ":0"), (cli::CodexModelMap{{"old", {}}}));
  EXPECT_EQ(cli::codex_account_model_table(account.id + ":1"), (cli::CodexModelMap{{"new", {}}}));
  // Listings for an account leave the default map unset.
  EXPECT_EQ(cli::codex_model_table(), std::nullopt);
  EXPECT_EQ(account_use_count(account.id), 0u);

  // An account that no longer serves is not listed at all.
  ModelAccount gone = account;
  // Revision 1 is the one saved, so revision 7 is refused a use and no server is started: the
  // script receives no lines, and the count stays at zero.
  gone.revision = 7;
  FakeCliTool unused("codex", served(page(2, R"({"id":"x"})", "") + "cat >/dev/null\n"));
  EXPECT_EQ(list(unused, gone), std::nullopt);
  EXPECT_TRUE(lines_in(unused).empty());
  EXPECT_EQ(account_use_count(account.id), 0u);
}

TEST_F(CodexModels, TheAccountEmailIsReadWithoutRefreshing) {
  struct Case {
    std::string answer;
    std::optional<std::string> email;
  };
  // The null account and the numeric e-mail must give none instead of failing the call.
  const Case cases[] = {
      {R"({"id":2,"result":{"account":{"type":"chatgpt","email":"me@example.com"}}})", "me@example.com"},
      {R"({"id":2,"result":{"account":null}})", std::nullopt},
      {R"({"id":2,"result":{"account":{"email":3}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeCliTool codex("codex", served("got; say '" + c.answer + "'\ncat >/dev/null\n"));
    // Takes the program directly, so the tool's environment variable and the use count play no
    // part here.
    EXPECT_EQ(codex_account_email(codex.program(), std::nullopt, {}, env), c.email);
    const auto lines = lines_in(codex);
    ASSERT_EQ(lines.size(), 3u);
    // Compared as raw text, which fixes the id, the method and the false refreshToken exactly as
    // sent.
    EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":2,"method":"account/read","params":{"refreshToken":false}})");
  }
}

}  // namespace
}  // namespace qiv::model
