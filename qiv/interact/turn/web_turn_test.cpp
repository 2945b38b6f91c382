// A whole General turn that researches on the web: the mock model searches,
// reads the page the search found, and answers citing it; the searches and
// the page come from loopback fixtures reached through the runtime's web
// tools.
#include <gtest/gtest.h>

#include "qiv/interact/turn/general_turn.hpp"
#include "qiv/interact/turn/general_turn_test_support.hpp"
#include "qiv/interact/turn/turn_test_support.hpp"
#include "qiv/model/mock.hpp"
#include "qiv/runtime/harness/store_services.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::interact {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;

// With `calls` left out the reply asks for no tool, which is how the third scripted reply ends the
// turn.
model::ModelReply web_turn_reply(std::string text, std::vector<model::ToolCall> calls = {}) {
  return model::ModelReply{.text = std::move(text), .tool_calls = std::move(calls), .usage = {}};
}

class WebTurn : public testing::ConversationFixture {};

TEST_F(WebTurn, TheModelSearchesReadsThePageAndCitesIt) {
  FakeHttpServer server;
  // The port is known only once the server exists, so the page's address, the settings and the
  // expected answer are all built from it.
  const std::string port = std::to_string(server.port());
  const std::string page_url = "http://tools.test:" + port + "/newsletter-tools";
  // The one hit links to `page_url`, captured by value, so the page the search finds is the page
  // the second handler serves.
  server.on("GET", "/search", [page_url](const RecordedRequest&) {
    return qiv::testing::Reply::whole(200,
                        "<div data-type=\"web\"><a href=\"" + page_url +
                            "\"><div class=\"title\">Free newsletter tools</div></a><div class=\"content\">Three "
                            "tools compared.</div></div>",
                        {{"Content-Type", "text/html; charset=utf-8"}});
  });
  server.on("GET", "/newsletter-tools", [](const RecordedRequest&) {
    return qiv::testing::Reply::whole(200,
                        "<title>Free newsletter tools</title><main><h1>Three free tools</h1><p>Listmonk is free and "
                        "self-hosted.</p></main>",
                        {{"Content-Type", "text/html"}});
  });
  // Both made-up hosts map to the loopback address, so the search and the page reach the same
  // server under different names.
  tools::web::testing::FakeNames names;
  names.first["search.test"] = {"127.0.0.1"};
  names.first["tools.test"] = {"127.0.0.1"};
  tools::web::WebSettings settings;
  settings.result_page = "http://search.test:" + port + "/search";
  settings.result_page_domain = "search.test";
  // No handler is registered for this path; the exact comparison of the targets below would show a
  // request to it.
  settings.encyclopedia_api = "http://search.test:" + port + "/w/api.php";

  const std::string answer = "Listmonk is free and self-hosted (source: " + page_url + ").";
  // The replies are served in order: request 1 gets the search call, request 2 the fetch call,
  // request 3 the answer. The script is fixed, so the fetch would ask for `page_url` whatever the
  // search returned; that the hit really reached the model has to be checked from the recorded
  // requests.
  auto mock = std::make_shared<model::MockClient>(model::MockSetup{
      .replies = {web_turn_reply("", {model::ToolCall{"c1", "web.search", Json{{"query", "free newsletter tools"}}}}),
                  web_turn_reply("", {model::ToolCall{"c2", "web.fetch", Json{{"url", page_url}}}}), web_turn_reply(answer)},
      .context_window = std::nullopt,
      .keeps_conversation = false,
      .delay = {},
      .clock = system_clock()});
  // One mock fills both places of the pair, so whichever the turn asks, the request lands in the
  // record counted below.
  conversation_.models = runtime::ModelPair{mock, mock};

  model::MapEnvironment env{{"QIV_MOCK_DELAY_MS", "0"}};
  auto engine = std::make_shared<runtime::Engine>(store_, runtime::EngineServices::of_store(store_));
  sdk::QivBuilder builder(env);
  // The web client is made from the fixture names and this server's port, which lets the real
  // tools reach the two made-up hosts.
  builder.engine(engine).provider(mock).web_tools(tools::web::WebTools(
      settings, tools::web::web_client(tools::web::testing::fixture_config(names, {server.port()}))));
  auto built = std::move(builder).build();
  ASSERT_TRUE(built) << built.error().text();
  auto runtime = std::make_shared<const sdk::QivRuntime>(std::move(*built));

  auto deps = interact::testing::runtime_turn_deps(engine, runtime, store_, env);
  auto control = TurnControl::make();
  auto r = run_general_turn("Find three good free tools to send a small newsletter.", conversation_, *control, deps);
  ASSERT_TRUE(r.outcome) << r.outcome.error().text();
  EXPECT_EQ(r.outcome->answer, answer);

  std::vector<std::string> targets;
  // The whole list is compared, so a repeated, missing or reordered request fails as well.
  for (const auto& request : server.requests()) targets.push_back(request.path());
  EXPECT_EQ(targets, (std::vector<std::string>{"/search", "/newsletter-tools"}));

  // The model read the search's hit and then the page's text before it
  // answered; its own web search was asked first and had none.
  const auto requests = mock->requests();
  // This has to stop the test on a wrong count, because `requests[1]` and `requests[2]` are
  // indexed below.
  ASSERT_EQ(requests.size(), 3u);
  std::string after_search;
  // Joining all messages keeps the check independent of which message carries the tool's result.
  for (const auto& m : requests[1].messages) after_search += m.content + "\n";
  EXPECT_NE(after_search.find("1 result(s) for \"free newsletter tools\" (brave):"), std::string::npos)
      << after_search;
  EXPECT_NE(after_search.find(page_url), std::string::npos) << after_search;
  std::string after_fetch;
  for (const auto& m : requests[2].messages) after_fetch += m.content + "\n";
  // The page arrives as text: the `h1` becomes the line starting with `#` and the paragraph the
  // line below it, hence "(2 lines)"; the title stands in the heading with the address.
  EXPECT_NE(after_fetch.find("\"Free newsletter tools\" " + page_url + " (2 lines):\n# Three free tools\nListmonk is "
                             "free and self-hosted."),
            std::string::npos)
      << after_fetch;
}

}  // namespace
}  // namespace qiv::interact
