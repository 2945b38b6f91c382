// web.search over engines the tests control and over the built-in engines
// aimed at loopback fixtures of a result page and an encyclopedia, and the
// text the model reads of both actions.
#include "qiv/tools/web/web_tools.hpp"

#include <gtest/gtest.h>

#include "qiv/model/mock.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::tools::web {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;
using qiv::testing::StreamFeed;

// An engine that answers as told and records the limits it was given.
class ScriptedEngine final : public SearchEngine {
 public:
  // The answer is either hits or an error, fixed at construction and given again at each call, so
  // one engine can serve several searches in a test.
  ScriptedEngine(std::string name, std::expected<std::vector<Hit>, runtime::ToolError> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string name() const override { return name_; }
  std::expected<std::vector<Hit>, runtime::ToolError> search(std::string_view query, std::size_t limit,
                                                             std::stop_token) const override {
    // The call is logged whatever the answer is, so a test can tell an engine that failed from one
    // that was not asked. The lock pairs with the one in asked().
    std::lock_guard lock(mutex_);
    asked_.emplace_back(query, limit);
    return answer_;
  }
  // Returns a copy made under the lock, so a test can index it without holding anything.
  std::vector<std::pair<std::string, std::size_t>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::string name_;
  std::expected<std::vector<Hit>, runtime::ToolError> answer_;
  // search() is const in the engine interface, so the lock and the log have to be mutable for it
  // to record anything.
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::size_t>> asked_;
};

// Takes hits only; an engine that fails is built directly with std::unexpected, as in the ordering
// test.
std::shared_ptr<ScriptedEngine> engine(std::string name, std::vector<Hit> hits) {
  return std::make_shared<ScriptedEngine>(std::move(name), std::move(hits));
}

const Hit kHit{"Title", "https://a.example/", "A sentence."};

// The client is null because scripted engines send nothing. Tests built on this helper search,
// read descriptors or name an unknown action; pages are not fetched through it.
WebTools tools_of(std::vector<SharedEngine> engines) { return WebTools(std::move(engines), nullptr); }

runtime::ToolResult call(const WebTools& tools, std::string_view action, Json input) {
  return tools.call(action, input, runtime::CallContext{});
}

TEST(WebSearch, TheLimitIsReadLeniently) {
  // Out of range and unreadable are treated differently: 25 is lowered to 10 and 0 raised to 1,
  // but -3 is not raised to 1, it falls back to the default 6. The last case goes through
  // parse_json because 3.0 has to arrive as a JSON float; although its value is whole, it is no
  // integer and gives 6.
  const std::pair<Json, std::size_t> cases[] = {
      {Json::object({{"query", "q"}, {"limit", 0}}), 1},   {Json::object({{"query", "q"}, {"limit", 25}}), 10},
      {Json::object({{"query", "q"}, {"limit", -3}}), 6},  {Json::object({{"query", "q"}, {"limit", 2.5}}), 6},
      {Json::object({{"query", "q"}, {"limit", "4"}}), 6}, {Json::object({{"query", "q"}}), 6},
      {Json::object({{"query", "q"}, {"limit", 3}}), 3},   {*parse_json(R"({"query":"q","limit":3.0})"), 6},
  };
  for (const auto& [input, limit] : cases) {
    // A fresh engine for each case keeps asked()[0] the call of this case and not of an earlier
    // one.
    auto only = engine("one", {kHit});
    WebTools tools = tools_of({only});
    ASSERT_TRUE(call(tools, "web.search", input));
    // Has to be an ASSERT: the next line indexes the log, which would be out of bounds if the
    // engine had not been asked.
    ASSERT_EQ(only->asked().size(), 1u);
    EXPECT_EQ(only->asked()[0].second, limit) << print_json(input);
  }
}

TEST(WebSearch, TheQueryIsTrimmedAndRequired) {
  auto only = engine("one", {kHit});
  WebTools tools = tools_of({only});
  // A blank query, a number, a missing field and an input that is no object at all end in the same
  // message, so the caller sees one refusal for all four.
  for (const Json& input : {Json::object({{"query", "   "}}), Json::object({{"query", 3}}), Json::object(), Json("q")}) {
    auto r = call(tools, "web.search", input);
    ASSERT_FALSE(r) << print_json(input);
    EXPECT_EQ(r.error().text(), "invalid input for `web.search`: missing string field `query`");
  }
  // The refusals happen before the engines are reached; this check must stay ahead of the valid
  // search below, which does add an entry.
  EXPECT_TRUE(only->asked().empty());
  // The bytes C2 A0 are a no-break space in UTF-8, so trimming has to know Unicode whitespace and
  // not only ASCII. The space inside "free tools" stays.
  auto r = call(tools, "web.search", Json::object({{"query", " \xC2\xA0 free tools \n"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(only->asked()[0].first, "free tools");
  // The answer carries the trimmed query, not the one sent, and names the engine the hits came
  // from.
  EXPECT_EQ(print_json(r->value),
            print_json(Json::object({{"query", "free tools"}, {"engine", "one"}, {"results", Json::array({kHit.to_json()})}})));
}

TEST(WebSearch, EnginesAreAskedInOrderUntilOneHasHits) {
  // The order covers each way past an engine: the first fails, the second succeeds with no hits,
  // the third answers, and the fourth must therefore stay unasked.
  auto failing = std::make_shared<ScriptedEngine>("first", std::unexpected(ToolError::tool("first answered 500 Internal Server Error")));
  auto empty = engine("second", {});
  auto answering = engine("third", {kHit});
  auto never = engine("fourth", {kHit});
  WebTools tools = tools_of({failing, empty, answering, never});
  auto r = call(tools, "web.search", Json::object({{"query", "q"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value["engine"], "third");
  // Once an engine has hits, the failures before it are not reported; the note belongs to searches
  // in which no engine had any.
  EXPECT_FALSE(r->value.contains("note"));
  EXPECT_TRUE(never->asked().empty());

  // With the answering engine gone the call still succeeds, with empty results and a note. The
  // note gives the engines in the order asked, each with its error text or "no results".
  WebTools none = tools_of({failing, empty});
  auto nothing = call(none, "web.search", Json::object({{"query", "q"}}));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(print_json(nothing->value),
            print_json(Json::object({{"query", "q"},
                                     {"results", Json::array()},
                                     {"note", "no engine returned results (first: tool error: first answered 500 "
                                              "Internal Server Error; second: no results)"}})));
  // Having no engine to ask is an error, unlike having engines that find nothing, which gives a
  // note.
  auto no_engine = call(tools_of({}), "web.search", Json::object({{"query", "q"}}));
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error().text(), "tool error: web search has no engine");
  auto other = call(none, "web.other", Json::object());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unknown action: web.other");
}

TEST(WebSearch, TheModelsOwnSearchIsAskedFirstAndNotedWhenItHasNone) {
  // A mock model with the default setup has no web search, so its engine answers with an error.
  // That lets the test see both its place in the order and the way past it.
  auto model = std::make_shared<model::MockClient>(model::MockSetup{});
  WebTools tools = tools_of({engine("brave", {}), engine("wikipedia", {kHit})})
                       .with_engine_first(std::make_shared<ModelSearchEngine>(model));
  ASSERT_EQ(tools.engines().size(), 3u);
  EXPECT_EQ(tools.engines()[0]->name(), model->label());
  // The model's engine stands alone here so that the note holds its reason and nothing else; in
  // the longer list the hit from "wikipedia" would hide it.
  WebTools only_model = tools_of({}).with_engine_first(std::make_shared<ModelSearchEngine>(model));
  auto r = call(only_model, "web.search", Json::object({{"query", "q"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value["note"], "no engine returned results (" + model->label() + ": tool error: this model has no web search)");
  // Passes two engines: the model's fails, "brave" has no hits, and the third in the list answers.
  auto next = call(tools, "web.search", Json::object({{"query", "q"}}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value["engine"], "wikipedia");
}

TEST(WebTools, Descriptors) {
  const auto d = tools_of({}).descriptors();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "web.search");
  EXPECT_EQ(d[0].risk, RiskTier::observe);
  EXPECT_EQ(d[0].reuse, runtime::Reuse::volatile_);
  // The schemas are compared as printed text, so wording, key order and the stated range are all
  // part of the check. A change to the limit's range or default has to be made here as well.
  EXPECT_EQ(print_json(d[0].input_schema),
            R"json({"type":"object","required":["query"],"properties":{"query":{"type":"string","description":"what to look for, as typed in a search box"},"limit":{"type":"integer","description":"results to return, 1 to 10 (default 6)"}}})json");
  EXPECT_EQ(d[1].name, "web.fetch");
  EXPECT_EQ(d[1].summary, "read a web page as text, with its title and links");
  EXPECT_EQ(d[1].reuse, runtime::Reuse::stable);
  EXPECT_EQ(print_json(d[1].input_schema),
            R"json({"type":"object","required":["url"],"properties":{"url":{"type":"string","description":"an http or https address"}}})json");
}

TEST(WebResultRender, SearchResultsAndFetchedPages) {
  // At 250 characters the snippet is over the 200 that are kept; the expected text has 200 letters
  // and then one ellipsis character (E2 80 A6).
  const std::string long_snippet(250, 's');
  const Json search = Json::object(
      {{"query", "q"},
       {"engine", "brave"},
       {"results", Json::array({Hit{"One", "https://1.example/", long_snippet}.to_json(),
                                Hit{"Two", "https://2.example/", ""}.to_json(),
                                Hit{"Three", "https://3.example/", "three"}.to_json()})}});
  auto rendered = web_result_render("web.search", search);
  ASSERT_TRUE(rendered);
  // A hit without a snippet takes one line instead of two: "Two" is followed directly by the third
  // hit, with no blank indented line between them.
  EXPECT_EQ(rendered->text, "3 result(s) for \"q\" (brave):\n1. One https://1.example/\n   " + std::string(200, 's') +
                                "\xE2\x80\xA6\n2. Two https://2.example/\n3. Three https://3.example/\n   three");
  EXPECT_EQ(rendered->sources,
            (std::vector<std::string>{"https://1.example/", "https://2.example/", "https://3.example/"}));
  // A result without hits has no "engine" field, so the heading names none, and the note follows
  // the query in the same line.
  auto none = web_result_render("web.search", Json::object({{"query", "q"}, {"results", Json::array()}, {"note", "n"}}));
  EXPECT_EQ(none, (RenderedResult{"no results for \"q\". n", {}}));

  std::string exact;
  // Each character is two bytes, so the text is 1500 characters but 3000 bytes. A cut that counted
  // bytes would shorten it, and the next check would fail.
  for (int i = 0; i < 1500; ++i) exact += "\xC3\xA9";
  const auto page = [](const std::string& text) {
    return Json::object({{"url", "https://p.example/"}, {"title", "P"}, {"lines", 1}, {"text", text}});
  };
  auto whole = web_result_render("web.fetch", page(exact));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, "\"P\" https://p.example/ (1 lines):\n" + exact);
  EXPECT_EQ(whole->sources, std::vector<std::string>{"https://p.example/"});
  // One character more makes 1501, just over the limit: the first 1500 are kept, and an ellipsis
  // and the way to read the rest are added.
  auto clipped = web_result_render("web.fetch", page(exact + "z"));
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->text, "\"P\" https://p.example/ (1 lines):\n" + exact +
                               "\xE2\x80\xA6\n(the rest: get_evidence on this result, path \"text\", with `match` for "
                               "a passage)");
  // Missing fields read as empty text and zero lines instead of failing. The two spaces in the
  // heading are those on either side of the absent address.
  EXPECT_EQ(web_result_render("web.fetch", Json::object())->text, "\"\"  (0 lines):\n");
  EXPECT_FALSE(web_result_render("files.read", Json::object()));
}

// The built-in engines against loopback fixtures written from the markers
// and fields they read.
class BuiltInEngines : public ::testing::Test {
 protected:
  // Both host names lead to the loopback server, whose port is known only once it runs; server_ is
  // therefore declared before the members that depend on it. The names and settings must be
  // complete before the last line builds the tools from them.
  BuiltInEngines() {
    names_.first["search.test"] = {"127.0.0.1"};
    names_.first["wiki.test"] = {"127.0.0.1"};
    const std::string port = std::to_string(server_.port());
    settings_.result_page = "http://search.test:" + port + "/search";
    settings_.result_page_domain = "search.test";
    settings_.encyclopedia_api = "http://wiki.test:" + port + "/w/api.php";
    settings_.article_prefix = "https://en.wiki.test/wiki/";
    settings_.contact = "https://qiv.example/contact";
    tools_.emplace(settings_, web_client(testing::fixture_config(names_, {server_.port()})));
  }
  // Calls search() directly instead of call(), with a default stop token, which can never request
  // a stop.
  runtime::ToolResult search(std::string query, int limit = 6) {
    return tools_->search(Json::object({{"query", std::move(query)}, {"limit", limit}}), {});
  }

  FakeHttpServer server_;
  testing::FakeNames names_;
  WebSettings settings_;
  // Optional because the tools can be built only after the constructor's body has filled the
  // settings. Being last, it is also destroyed first, while the server still exists.
  std::optional<WebTools> tools_;
};

// Puts a link to the result page's own site before the real one, so each block also checks that
// the first link is not simply taken.
std::string result_block(std::string href, std::string title, std::string snippet) {
  return "<div class=\"snippet\" data-type=\"web\"><a href=\"/search?q=x\">own</a><a class=\"h\" href=\"" + href +
         "\"><div class=\"title search-snippet-title\">" + title + "</div></a><div class=\"content line-clamp\">" +
         snippet + "</div></div>";
}

TEST_F(BuiltInEngines, TheResultPageIsReadByItsMarkers) {
  // This block has the marker but neither a link nor a title, so it must yield nothing and must
  // not borrow them from the block after it.
  std::string page = "<html><body><div data-type=\"web\" class=\"x\"></div>";
  page += result_block("https://one.example/", "One &amp; only", "First <strong>tool</strong>.");
  page += result_block("https://one.example/", "Duplicate", "dropped");
  page += result_block("https://two.example/", "", "no title: dropped");
  page += result_block("http://search.test/inside", "Own", "dropped");
  // Markup is matched as written: a link with a capital A is not recognised, so "Upper" is missing
  // from the expected results.
  page += "<div data-type=\"web\"><A href=\"https://upper.example/\"><div class=\"title\">Upper</div></A></div>";
  page += result_block("https://three.example/p?a=1&amp;b=2", "Three", "");
  page += result_block("https://four.example/", "Four", "4");
  server_.on("GET", "/search", [page](const RecordedRequest&) {
    return Reply::whole(200, page, {{"Content-Type", "text/html; charset=utf-8"}});
  });
  // Three is also the number of hits the page yields without a limit, as the direct parse below
  // shows, so the missing blocks were dropped by the parser and not cut off by the limit.
  auto r = search("free  newsletter tools", 3);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["engine"], "brave");
  EXPECT_EQ(print_json(r->value["results"]),
            print_json(Json::array({Hit{"One & only", "https://one.example/", "First tool."}.to_json(),
                                    Hit{"Three", "https://three.example/p?a=1&b=2", ""}.to_json(),
                                    Hit{"Four", "https://four.example/", "4"}.to_json()})));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Each of the two inner spaces becomes its own plus sign: the query is trimmed at its ends but
  // not tidied inside.
  EXPECT_EQ(requests[0].target, "/search?q=free++newsletter+tools&source=web");
  EXPECT_EQ(requests[0].header("user-agent")->size(), 117u);
  EXPECT_EQ(requests[0].header("accept-language"), "en-US,en;q=0.9");
  EXPECT_EQ(search_results_parse(page, "search.test").size(), 3u);
  // A title outside a block marked data-type="web" is not a result.
  EXPECT_TRUE(search_results_parse("<div class=\"title\">x</div>", "search.test").empty());
}

TEST_F(BuiltInEngines, ALatinOneResultPageIsDecodedAsWindows1252) {
  server_.on("GET", "/search", [](const RecordedRequest&) {
    // Byte E9 is é in both encodings, but 80 is a control code in ISO-8859-1 and the euro sign in
    // Windows-1252. Only the second reading gives the expected title, although the header names
    // the first.
    return Reply::whole(200, result_block("https://cafe.example/", "Caf\xE9 \x80", "x"),
                        {{"Content-Type", "text/html; charset=ISO-8859-1"}});
  });
  auto r = search("cafe");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["results"][0]["title"], "Caf\xC3\xA9 \xE2\x82\xAC");
}

TEST_F(BuiltInEngines, TheEncyclopediaAnswersWhenTheResultPageHasNothing) {
  server_.on("GET", "/search", [](const RecordedRequest&) { return Reply::whole(200, "<html>no blocks</html>"); });
  server_.on("GET", "/w/api.php", [](const RecordedRequest&) {
    // The entries cover a title that needs escaping, a title that is no string and is skipped, and
    // a missing snippet, which reads as empty. In the address spaces become underscores and "?"
    // becomes %3F, while parentheses stay.
    return Reply::whole(200, R"({"query":{"search":[
        {"title":"Email marketing (tools)? list","snippet":"<span class=\"searchmatch\">Newsletter</span> &amp; more"},
        {"title":42,"snippet":"skipped"},
        {"title":"No snippet"}]}})",
                        {{"Content-Type", "application/json"}});
  });
  auto r = search("newsletter", 4);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["engine"], "wikipedia");
  EXPECT_EQ(print_json(r->value["results"]),
            print_json(Json::array(
                {Hit{"Email marketing (tools)? list", "https://en.wiki.test/wiki/Email_marketing_(tools)%3F_list",
                     "Newsletter & more"}
                     .to_json(),
                 Hit{"No snippet", "https://en.wiki.test/wiki/No_snippet", ""}.to_json()})));
  const auto requests = server_.requests();
  // The result page was asked first and had no hits, so the encyclopedia's request is the second.
  // The caller's limit of 4 reaches it as srlimit.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/w/api.php?action=query&list=search&format=json&srsearch=newsletter&srlimit=4");
  EXPECT_EQ(requests[1].header("user-agent"), "QIV/0.55.0 (https://qiv.example/contact)");
}

TEST_F(BuiltInEngines, NotesTellWhyEachEngineHadNothing) {
  server_.on("GET", "/search", [](const RecordedRequest&) { return Reply::whole(200, "<html></html>"); });
  server_.on("GET", "/w/api.php", [](const RecordedRequest&) { return Reply::whole(200, R"({"batchcomplete":""})"); });
  auto empty = search("q");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->value["note"], "no engine returned results (brave: no results; wikipedia: no results)");

  // Registering a path again replaces its earlier answer, so one server goes through all the
  // situations in turn.
  server_.on("GET", "/search", [](const RecordedRequest&) { return Reply::whole(429, "slow down"); });
  server_.on("GET", "/w/api.php", [](const RecordedRequest&) { return Reply::whole(429, "slow down"); });
  auto limited = search("q");
  ASSERT_TRUE(limited) << limited.error().text();
  EXPECT_EQ(limited->value["note"],
            "no engine returned results (brave: tool error: brave answered 429 Too Many Requests; wikipedia: tool "
            "error: wikipedia answered 429 Too Many Requests)");

  // Only the encyclopedia changes here; the result page still answers 429. The exact words after
  // the engine's name come from the JSON parser, so the test looks for the start of the reason
  // alone.
  server_.on("GET", "/w/api.php", [](const RecordedRequest&) { return Reply::whole(200, "{not json"); });
  auto unparsable = search("q");
  ASSERT_TRUE(unparsable);
  EXPECT_TRUE(unparsable->value["note"].get<std::string>().find("wikipedia: tool error: wikipedia: ") !=
              std::string::npos)
      << unparsable->value["note"];
}

// An answer that never ends is cut at 4 MiB, never held whole.
TEST_F(BuiltInEngines, AnEndlessAnswerIsCutAtTheLimit) {
  auto page_feed = std::make_shared<StreamFeed>();
  auto api_feed = std::make_shared<StreamFeed>();
  const std::string mebibyte(1 << 20, ' ');
  // Five pieces of 1 MiB are queued for each engine, one more than the 4 MiB (4194304 bytes) that
  // are accepted.
  for (int i = 0; i < 5; ++i) {
    page_feed->send(mebibyte);
    api_feed->send(mebibyte);
  }
  server_.on("GET", "/search", [page_feed](const RecordedRequest&) { return Reply::streamed(page_feed); });
  server_.on("GET", "/w/api.php", [api_feed](const RecordedRequest&) { return Reply::streamed(api_feed); });
  auto r = search("q");
  // The streams are ended only after the search has returned, so the engines must have stopped
  // reading by themselves. It is done ahead of the assertion, which could otherwise leave the test
  // with both still open.
  page_feed->finish();
  api_feed->finish();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["note"],
            "no engine returned results (brave: tool error: brave sent more than 4194304 bytes; wikipedia: tool "
            "error: wikipedia sent more than 4194304 bytes)");
}

TEST(SearchResultParts, DivTextAfterAndEncyclopediaHits) {
  // The marker has no closing quote, so it also fits a div with further classes. A div that is
  // never closed gives nothing, not the text up to the end.
  EXPECT_EQ(div_text_after("<div class=\"title x\">T</div>", "class=\"title"), "T");
  EXPECT_FALSE(div_text_after("<div class=\"title\">T", "class=\"title"));
  EXPECT_FALSE(div_text_after("nothing", "class=\"title"));
  EXPECT_FALSE(encyclopedia_hit(Json::object({{"title", 1}}), "p/"));
  EXPECT_EQ(encyclopedia_hit(Json::object({{"title", "A b?"}}), "p/")->url, "p/A_b%3F");
}

}  // namespace
}  // namespace qiv::tools::web
