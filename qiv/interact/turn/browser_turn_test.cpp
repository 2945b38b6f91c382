// A whole General turn that uses the browser: the mock model opens a page
// served by a loopback fixture in Debian's Chromium and answers from the
// numbered elements it read.
#include <gtest/gtest.h>

#include "qiv/browser/tools.hpp"
#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/general_turn_test_support.hpp"
#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/os/process.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/tools/web/private_address.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::interact {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;

// Plays one scripted turn end to end: the first mock reply asks for `browser.open`, the turn runs
// that tool in a real browser, and the second reply is the final answer. The runtime is built with
// its own browser tools, then its single tool provider is swapped for one whose resolver and
// address policy reach the fixture, and only then is it frozen as const and handed to the turn.
// The checks read the outcome, the fixture's request log, and the mock's second request, which
// carries the tool's result back to the model.
model::ModelReply browser_turn_reply(std::string text, std::vector<model::ToolCall> calls = {}) {
  return model::ModelReply{.text = std::move(text), .tool_calls = std::move(calls), .usage = {}};
}

class BrowserTurn : public testing::ConversationFixture {};

TEST_F(BrowserTurn, TheModelOpensALocalTestPageAndReadsItsElements) {
  if (!os::find_program("chromium") || !os::find_program("unshare")) GTEST_SKIP() << "no chromium on this computer";
  FakeHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) {
    // The page holds exactly two elements, so the expected text below counts 2 and numbers the
    // button [1] and the link [2]; a change to this markup must be made there too.
    return qiv::testing::Reply::whole(200,
                        "<title>Bakery</title><p>Rye bread today.</p><button>Order</button><a href=\"/menu\">Menu</a>",
                        {{"Content-Type", "text/html"}});
  });
  const std::string page_url = "http://bakery.example:" + std::to_string(server.port()) + "/";
  const std::string answer = "The bakery page offers an Order button ([1]).";
  // Replies are used in order, one per model request, so this script of two yields the two
  // requests asserted below.
  auto mock = std::make_shared<model::MockClient>(model::MockSetup{
      .replies = {browser_turn_reply("", {model::ToolCall{"c1", "browser.open", Json{{"url", page_url}}}}), browser_turn_reply(answer)},
      .context_window = std::nullopt,
      .keeps_conversation = false,
      .delay = {},
      .clock = system_clock()});
  // Both tiers share one mock, so whichever tier the turn picks draws on the same script and the
  // same request log.
  conversation_.models = runtime::ModelPair{mock, mock};

  model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"},
                            {"QIV_BROWSER_BIN", std::string(QIV_BROWSER_WRAPPER)}};
  auto engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  sdk::QivBuilder builder(env);
  builder.engine(engine).provider(mock).browser(true);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_NE(built->browser_sessions, nullptr);
  // The fixture's public-looking name answers this computer here, and the
  // web guard admits the fixture's port alone, as it would a public site.
  ASSERT_EQ(built->turn_tools.size(), 1u);
  auto browsers = std::make_shared<runtime::AgentBrowsers>();
  // The new sessions keep the folder the builder chose; the null check above protects this read.
  browsers->profile = built->browser_sessions->folder();
  browsers->program = std::filesystem::path(QIV_BROWSER_WRAPPER);
  auto sessions = browser::BrowserSessions::create(
      browsers, system_clock(),
      browser::WebGuard{.resolver = [](const std::string&, tools::web::Deadline, std::stop_token) {
                          return std::expected<std::vector<tools::web::IpAddress>, std::string>(
                              std::vector<tools::web::IpAddress>{*tools::web::IpAddress::parse("127.0.0.1")});
                        },
                        .refuses = tools::web::testing::fixture_policy({server.port()})});
  // Index 0 exists because the size was asserted to be 1. The swap has to come before the move
  // into a const runtime below.
  built->turn_tools[0] =
      std::make_shared<sdk::BrowserToolsProvider>(std::make_shared<browser::BrowserToolSet>(std::move(sessions)));
  auto runtime = std::make_shared<const sdk::QivRuntime>(std::move(*built));

  auto deps = interact::testing::runtime_turn_deps(engine, runtime, store_, env);
  auto control = TurnControl::make();
  auto r = run_general_turn("What can I do on the bakery's page?", conversation_, *control, deps);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, answer);
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].target, "/");

  const auto requests = mock->requests();
  ASSERT_EQ(requests.size(), 2u);
  // All messages are joined, so the checks do not depend on which message carries the page.
  std::string after_open;
  for (const auto& m : requests[1].messages) after_open += m.content + "\n";
  EXPECT_NE(after_open.find("\"Bakery\" " + page_url + " ("), std::string::npos) << after_open;
  EXPECT_NE(after_open.find(" 2 elements)\n[1] button \"Order\"\n[2] link \"Menu\"\nText:\nRye bread today."),
            std::string::npos)
      << after_open;
}

}  // namespace
}  // namespace qiv::interact
