// web.fetch and the web client against loopback fixtures. The fixtures are
// reached through names the tests resolve; the address policy is the
// product's, with only the fixtures' own ports admitted, so every refusal
// shown here is the product's.
#include "qiv/tools/web/fetch.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/heap_peak.hpp"
#include "qiv/testing/huge_page_server.hpp"
#include "qiv/tools/web/connect_proxy_test_support.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::tools::web {
namespace {

using qiv::testing::FakeHttpServer;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;
using qiv::testing::StreamFeed;

// Each test gets its own server, name table and client. The client admits only this server's port,
// so a test that needs another listener either builds a second client or expects a refusal.
class WebFetch : public ::testing::Test {
 protected:
  WebFetch() {
    names_.first["site.test"] = {"127.0.0.1"};
    // The port is known only once the server member exists. Names added to `names_` later in a
    // test are still seen by this client, which several tests depend on.
    client_ = web_client(testing::fixture_config(names_, {server_.port()}));
  }

  // Keeps the fixture's admitted port while the host varies, so a test can change the name alone.
  std::string at(std::string_view path, std::string_view host = "site.test") const {
    return "http://" + std::string(host) + ":" + std::to_string(server_.port()) + std::string(path);
  }
  // An empty type sends the reply without a Content-Type header of its own. A test may register
  // the same path again, and the newer reply is then the one served.
  void page(std::string path, std::string body, std::string type = "text/html; charset=utf-8") {
    server_.on("GET", std::move(path), [body = std::move(body), type = std::move(type)](const RecordedRequest&) {
      return type.empty() ? Reply::whole(200, body) : Reply::whole(200, body, {{"Content-Type", type}});
    });
  }
  runtime::ToolResult fetch(std::string url) { return web_fetch(*client_, Json{{"url", std::move(url)}}, {}); }
  // An unexpected success comes back as printed JSON, so a failed comparison shows what was read
  // instead of dereferencing a missing error.
  std::string failure(std::string url) {
    auto r = fetch(std::move(url));
    return r ? "(no failure: " + print_json(r->value) + ")" : r.error().text();
  }

  // Members are destroyed in reverse order, so the client goes before the names and the server it
  // was set up with.
  FakeHttpServer server_;
  testing::FakeNames names_;
  SharedWebClient client_;
};

// Covers the whole result at once: the address is trimmed, the heading gets its "# " mark, and the
// relative link "/a" is resolved against the page's address.
TEST_F(WebFetch, APageComesBackAsTitleTextAndLinks) {
  page("/page", "<title>Tools</title><main><h1>Three tools</h1><p>See <a href=\"/a\">A</a>.</p></main>");
  auto r = web_fetch(*client_, Json{{"url", "  " + at("/page") + " \n"}}, {});
  ASSERT_TRUE(r) << r.error().text();
  // Comparing the complete JSON also proves that no `truncated` key is present on a page within
  // the limits.
  EXPECT_EQ(print_json(r->value),
            print_json(Json::object({{"url", at("/page")},
                                     {"title", "Tools"},
                                     {"lines", 2},
                                     {"text", "# Three tools\nSee A."},
                                     {"links", Json::array({Json::object({{"text", "A"}, {"url", at("/a")}})})}})));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("user-agent"), std::string(kBrowserUserAgent));
  EXPECT_EQ(requests[0].header("accept"), "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5");
}

// The private hosts use the admitted port and are refused all the same, since web_fetch judges the
// host in the address before it calls the client. That is why these messages carry no address in
// front of "refused".
TEST_F(WebFetch, BadAddressesAndPrivateHostsAreRefusedBeforeAnythingIsSent) {
  const std::string port = std::to_string(server_.port());
  const std::pair<std::string, std::string> cases[] = {
      {"example.com/page", "invalid input for `web.fetch`: `example.com/page` is not a URL: relative URL without a base"},
      {"http://host:99999/", "invalid input for `web.fetch`: `http://host:99999/` is not a URL: invalid port number"},
      {"", "invalid input for `web.fetch`: `` is not a URL: relative URL without a base"},
      {"ftp://files.example/x", "invalid input for `web.fetch`: only http and https addresses can be read"},
      {"http://127.0.0.1:" + port + "/", "tool error: refused: 127.0.0.1 is this machine or a private network"},
      {"http://[::1]:" + port + "/", "tool error: refused: [::1] is this machine or a private network"},
      {"http://10.0.0.8:" + port + "/", "tool error: refused: 10.0.0.8 is this machine or a private network"},
      {"http://0x7f.1:" + port + "/", "tool error: refused: 127.0.0.1 is this machine or a private network"},
      {"http://localhost:" + port + "/", "tool error: refused: localhost is this machine or a private network"},
      {"http://printer.localhost:" + port + "/",
       "tool error: refused: printer.localhost is this machine or a private network"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(failure(url), text) << url;
  EXPECT_TRUE(server_.requests().empty());
  // A number is treated like a missing address: the text stays empty, parsing fails, and the kind
  // is BadInput and not Tool.
  auto missing = web_fetch(*client_, Json{{"url", 3}}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ToolErrorKind::BadInput);
}

// One body is served under each type. As HTML its tags vanish, `&amp;` becomes "&" and the link is
// listed; as text it is only trimmed, so tags and references stay as written.
TEST_F(WebFetch, ContentTypesDecideWhatIsRead) {
  // The empty type takes the HTML default, the mixed-case one needs the lowering, and
  // image/svg+xml is readable through "xml" but is not HTML.
  const struct {
    std::string type;
    bool html;
  } cases[] = {{"", true}, {"Text/Plain; Charset=UTF-8", false}, {"application/xhtml+xml", true},
               {"image/svg+xml", false}, {"application/json", false}, {"text/csv", false}};
  for (const auto& c : cases) {
    page("/typed", "  <b>x</b> &amp; <a href=\"/l\">l</a>\n", c.type);
    auto r = fetch(at("/typed"));
    ASSERT_TRUE(r) << c.type << ": " << r.error().text();
    if (c.html) {
      EXPECT_EQ(r->value["text"], "x & l") << c.type;
      EXPECT_EQ(r->value["links"].size(), 1u) << c.type;
    } else {
      EXPECT_EQ(r->value["text"], "<b>x</b> &amp; <a href=\"/l\">l</a>") << c.type;
      EXPECT_EQ(r->value["title"], "") << c.type;
      EXPECT_EQ(r->value["links"], Json::array()) << c.type;
    }
  }
}

// The type is judged on the head alone: a body that never comes is never
// waited for.
TEST_F(WebFetch, AnUnreadableTypeIsRefusedBeforeTheBodyIsRead) {
  // Nothing is ever put into this feed, so a fetch that waited for the body could not return
  // before finish() below.
  auto feed = std::make_shared<StreamFeed>();
  server_.on("GET", "/doc.pdf", [feed](const RecordedRequest&) {
    return Reply::streamed(feed, 200, {{"Content-Type", "application/PDF"}});
  });
  // The header says application/PDF; the message shows the lowered type.
  EXPECT_EQ(failure(at("/doc.pdf")),
            "tool error: " + at("/doc.pdf") + " is application/pdf; web.fetch reads HTML and text pages");
  // Ends the open reply only after the refusal has been checked.
  feed->finish();
}

// Error texts for a status use the address as asked for, even after a redirect, whereas a success
// reports the final one.
TEST_F(WebFetch, StatusOutsideTwoHundredsNamesTheRequestedAddress) {
  server_.on("GET", "/moved", [this](const RecordedRequest&) {
    return Reply::whole(302, "", {{"Location", at("/gone")}});
  });
  // No handler is registered for this path, so the server's own 404 is what is read.
  EXPECT_EQ(failure(at("/missing")), "tool error: " + at("/missing") + " answered 404 Not Found");
  server_.on("GET", "/gone", [](const RecordedRequest&) { return Reply::whole(599, "x"); });
  // The 599 comes from /gone, yet /moved is named. The code has no standard reason phrase, so a
  // fixed placeholder takes its place.
  EXPECT_EQ(failure(at("/moved")), "tool error: " + at("/moved") + " answered 599 <unknown status code>");
}

// Three limits with different effects: cutting the body or the text sets `truncated`, dropping
// links does not. Each is tried at its edge.
TEST_F(WebFetch, LimitsOfBodyTextAndLinks) {
  // An HTML body of an exact size whose text stays small.
  const auto sized = [](std::size_t n) {
    // The filler sits inside a script, which yields no text, so the body can reach the byte limit
    // while the text stays far below the character limit. Head and tail take 19 and 9 bytes, so
    // `n` must be at least 28.
    const std::string head = "<p>kept</p><script>";
    const std::string tail = "</script>";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  page("/under", sized(kFetchBodyLimit - 1));
  page("/exact", sized(kFetchBodyLimit));
  // The cut drops the last 1000 bytes of the sized part and everything after it, so the script is
  // never closed. The text before it must survive that.
  page("/over", sized(kFetchBodyLimit + 1000) + "<p>never read</p>");
  auto under = fetch(at("/under"));
  ASSERT_TRUE(under) << under.error().text();
  EXPECT_FALSE(under->value.contains("truncated"));
  EXPECT_EQ(under->value["text"], "kept");
  auto exact = fetch(at("/exact"));
  ASSERT_TRUE(exact) << exact.error().text();
  // The page is complete, yet it is marked: on reaching the limit the reader stops without finding
  // out whether the body had ended.
  EXPECT_EQ(exact->value["truncated"], true);
  auto over = fetch(at("/over"));
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->value["truncated"], true);
  EXPECT_EQ(over->value["text"], "kept");

  std::string accents;
  // Each character is two bytes, so 200,000 of them make 400,000 bytes. The text passes uncut only
  // if the limit counts characters and not bytes.
  for (int i = 0; i < 200'000; ++i) accents += "\xC3\xA9";
  page("/chars", accents, "text/plain");
  page("/more-chars", accents + "z", "text/plain");
  auto whole = fetch(at("/chars"));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_FALSE(whole->value.contains("truncated"));
  EXPECT_EQ(whole->value["lines"], 1);
  auto cut = fetch(at("/more-chars"));
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->value["truncated"], true);
  // One character over the limit removes just the final "z" and leaves no half character behind.
  EXPECT_EQ(cut->value["text"].get<std::string>(), accents);

  std::string links;
  // 61 links on 61 lines: one more than is kept, numbered from 0, so the last one kept is /l59.
  for (int i = 0; i < 61; ++i) links += "<a href=\"/l" + std::to_string(i) + "\">link " + std::to_string(i) + "</a>\n";
  page("/links", links);
  auto sixty = fetch(at("/links"));
  ASSERT_TRUE(sixty) << sixty.error().text();
  EXPECT_EQ(sixty->value["links"].size(), 60u);
  EXPECT_EQ(sixty->value["links"].back()["url"], at("/l59"));
  // The text still holds all 61 lines; only the list of links is shorter, and that is not reported
  // as a cut.
  EXPECT_FALSE(sixty->value.contains("truncated"));
  EXPECT_EQ(sixty->value["lines"], 61);
}

// A page far past the body cap: reading stops at the cap while it arrives,
// so the server is left with nearly all of it unsent, and the fetch, the
// page's text made from the 4 MiB included, never holds 64 MiB at once.
TEST_F(WebFetch, AHugePageIsReadOnlyToTheCapAsItArrives) {
  // This server has a port of its own, which the fixture's client does not admit, hence the second
  // client.
  qiv::testing::HugePageServer page;
  names_.first["huge.test"] = {"127.0.0.1"};
  const auto client = web_client(testing::fixture_config(names_, {page.port()}));
  // Created just before the fetch, so that the setup above is not what the peak measures.
  qiv::testing::HeapPeak heap;
  auto read = web_fetch(*client, Json{{"url", "http://huge.test:" + std::to_string(page.port()) + "/"}}, {});
  // Taken before the checks, whose own strings would otherwise count toward the peak.
  const std::size_t peak = heap.bytes();
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value["truncated"], true);
  EXPECT_EQ(read->value["text"], std::string(kFetchTextLimit, 'x'));
  // Four times the cap leaves room for bytes the server has already handed to the sockets when
  // reading stops.
  EXPECT_LT(page.sent(), 4 * kFetchBodyLimit) << "the socket buffers and the cap, not the page";
  if (qiv::testing::HeapPeak::available()) {
    EXPECT_LE(peak, std::size_t{64} << 20) << peak;
  }
}

// The last two cases give the same count: a closing feed ends line two and does not open a third.
TEST(WebFetchLines, LineCount) {
  EXPECT_EQ(count_lines(""), 0u);
  EXPECT_EQ(count_lines("a"), 1u);
  EXPECT_EQ(count_lines("a\nb"), 2u);
  EXPECT_EQ(count_lines("a\nb\n"), 2u);
}

// /r7 needs seven hops to reach /end and /r8 needs eight, which places the limit exactly between
// them.
TEST_F(WebFetch, SevenRedirectsAreFollowedAndTheEighthIsRefused) {
  for (int i = 1; i <= 8; ++i) {
    server_.on("GET", "/r" + std::to_string(i), [this, i](const RecordedRequest&) {
      // Odd steps answer 301 and even ones 307, so both kinds are followed. /r1 leads to /end,
      // every other step to the one below it.
      return Reply::whole(i % 2 ? 301 : 307, "", {{"Location", i == 1 ? "/end" : "/r" + std::to_string(i - 1)}});
    });
  }
  page("/end", "<p>arrived</p>");
  auto seven = fetch(at("/r7"));
  ASSERT_TRUE(seven) << seven.error().text();
  // The result carries the address that finally answered, not the one asked for.
  EXPECT_EQ(seven->value["url"], at("/end"));
  EXPECT_EQ(seven->value["text"], "arrived");
  EXPECT_EQ(failure(at("/r8")), "tool error: " + at("/r8") + ": error following redirect: too many redirects");
}

// Here the refusal comes from the client in the middle of a request, so the text is put together
// from the requested address, the redirect error and its cause.
TEST_F(WebFetch, RedirectsToPrivateHostsAreRefusedWithTheComposedText) {
  server_.on("GET", "/to-private", [](const RecordedRequest&) {
    return Reply::whole(302, "", {{"Location", "http://10.1.2.3/admin"}});
  });
  server_.on("GET", "/to-local", [this](const RecordedRequest&) {
    // The target has the admitted port, which shows that a localhost name is refused whatever its
    // port.
    return Reply::whole(302, "", {{"Location", at("/x", "x.localhost")}});
  });
  EXPECT_EQ(failure(at("/to-private")), "tool error: " + at("/to-private") +
                                            ": error following redirect: refused: 10.1.2.3 is this machine or a "
                                            "private network");
  EXPECT_EQ(failure(at("/to-local")), "tool error: " + at("/to-local") +
                                          ": error following redirect: refused: x.localhost is this machine or a "
                                          "private network");
  // One request for each redirecting page and none for a target.
  EXPECT_EQ(server_.requests().size(), 2u);
}

// The client's own error names the address whose answer was the redirect,
// not the refused target.
TEST_F(WebFetch, ARefusedRedirectNamesTheAddressThatSentIt) {
  const struct {
    std::string location;
    std::string cause;
  } cases[] = {
      {"http://10.1.2.3/admin", "refused: 10.1.2.3 is this machine or a private network"},
      {"http://[::1]/", "refused: [::1] is this machine or a private network"},
      {"http://x.localhost/", "refused: x.localhost is this machine or a private network"},
  };
  for (const auto& c : cases) {
    // Registered anew for each case, so the same address redirects to a different place every
    // time.
    server_.on("GET", "/hop", [location = c.location](const RecordedRequest&) {
      return Reply::whole(302, "", {{"Location", location}});
    });
    // Calls the client directly, because web_fetch drops the address held in the error and puts
    // the requested one in front.
    auto r = client_->get(*parse_url(at("/hop")), {}, {});
    ASSERT_FALSE(r) << c.location;
    EXPECT_EQ(r.error().kind, WebError::Kind::Redirect) << c.location;
    EXPECT_EQ(r.error().url, at("/hop")) << c.location;
    EXPECT_EQ(r.error().causes, std::vector<std::string>{c.cause}) << c.location;
  }
}

// Separates three outcomes of a lookup: only private addresses, an empty answer, and a name that
// does not resolve.
TEST_F(WebFetch, ANameWithOnlyPrivateAddressesIsRefusedWithoutAConnection) {
  FakeHttpServer other;  // its port is not admitted
  other.on("GET", "/", [](const RecordedRequest&) { return Reply::whole(200, "secret"); });
  // Both loopback families are listed, so neither address may be left over as a usable one.
  names_.first["intranet.test"] = {"127.0.0.1", "::1"};
  const std::string url = "http://intranet.test:" + std::to_string(other.port()) + "/";
  EXPECT_EQ(failure(url), "tool error: " + url +
                              ": error sending request: refused: intranet.test is this machine or a private network");
  EXPECT_TRUE(other.requests().empty());
  // An empty answer leaves nothing to connect to and is refused with the same words as a private
  // one.
  names_.first["nowhere.test"] = {};
  EXPECT_EQ(failure(at("/", "nowhere.test")),
            "tool error: " + at("/", "nowhere.test") +
                ": error sending request: refused: nowhere.test is this machine or a private network");
  // This name is not in the table, so the lookup itself fails and its error text is passed on
  // instead of a refusal.
  EXPECT_EQ(failure(at("/", "unknown.test")),
            "tool error: " + at("/", "unknown.test") + ": error sending request: Name or service not known");
}

// A name with a private and an admitted address is pinned to the admitted
// one: the private address, with a listener of its own, gets nothing.
TEST_F(WebFetch, OnlyTheAdmittedAddressOfANameIsConnectedTo) {
  // It listens on the same port as the fixture server, so only the address tells the two apart.
  testing::CountingListener other("127.0.0.2", server_.port());
  ASSERT_TRUE(other.bound());
  // The private address comes first, so a client that simply took the first answer would reach the
  // wrong listener.
  names_.first["mixed.test"] = {"127.0.0.2", "127.0.0.1"};
  page("/", "<p>public part</p>");
  auto r = fetch(at("/", "mixed.test"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["text"], "public part");
  EXPECT_EQ(other.accepted(), 0);
}

// A name that would answer differently the second time is asked once per
// request: the connection uses the checked answer.
TEST_F(WebFetch, ANameIsResolvedOncePerRequest) {
  names_.first["rebind.test"] = {"127.0.0.1"};
  // A second lookup would yield this private address, so the fetch succeeds only if the first
  // answer is kept for the connection.
  names_.later["rebind.test"] = {"10.0.0.8"};
  page("/", "<p>checked answer</p>");
  auto r = fetch(at("/", "rebind.test"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->value["text"], "checked answer");
  EXPECT_EQ(names_.times("rebind.test"), 1);
}

// The socket check is the last guard: an address that reaches curl without
// being admitted is never connected to.
TEST(WebClient, TheSocketCheckRefusesAnAddressThatWasNotAdmitted) {
  // Goes below WebClient straight to the HTTP layer, so no earlier check can be what stops the
  // request.
  FakeHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) { return Reply::whole(200, "x"); });
  model::http::Options options;
  // Refuses whatever address it is given. The server is really listening, so without this hook the
  // request would succeed.
  options.check_address = [](const sockaddr*) -> std::optional<std::string> { return "refused: 127.0.0.1 is this machine or a private network"; };
  options.proxy = "";
  auto r = model::http::send(model::http::Request{.method = "GET", .url = server.url("/"), .headers = {}, .body = {}},
                             options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "could not connect: refused: 127.0.0.1 is this machine or a private network");
  EXPECT_TRUE(server.requests().empty());
}

// A proxy could resolve the target itself, so the client must still look up and judge the name
// before it contacts the proxy.
TEST(WebClient, ThroughAProxyTheTargetIsStillResolvedAndChecked) {
  FakeHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) { return Reply::whole(200, "<p>via proxy</p>"); });
  testing::ConnectProxy proxy(server.port());
  testing::FakeNames names;
  names.first["site.test"] = {"127.0.0.1"};
  names.first["inside.test"] = {"10.0.0.5"};
  auto config = testing::fixture_config(names, {server.port()});
  config.use_proxy = true;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Only http_proxy is set; any other variable asked for counts as unset.
  config.environment = [proxy_url](std::string_view name) -> std::optional<std::string> {
    if (name == "http_proxy") return proxy_url;
    return std::nullopt;
  };
  auto client = web_client(config);
  const std::string inside = "http://inside.test:" + std::to_string(server.port()) + "/";
  auto refused = web_fetch(*client, Json{{"url", inside}}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "tool error: " + inside +
                                        ": error sending request: refused: inside.test is this machine or a private "
                                        "network");
  // The refusal happened before the proxy received a single request line.
  EXPECT_TRUE(proxy.request_lines().empty());

  const std::string site = "http://site.test:" + std::to_string(server.port()) + "/";
  auto through = web_fetch(*client, Json{{"url", site}}, {});
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ(through->value["text"], "via proxy");
  const auto lines = proxy.request_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Plain http is tunneled with CONNECT too, and the line carries the host name, not the address
  // it resolved to.
  EXPECT_EQ(lines[0], "CONNECT site.test:" + std::to_string(server.port()) + " HTTP/1.1");
}

// The name and port are admitted, so the scheme alone is the reason for the refusal.
TEST(WebClient, AnHttpsOnlyClientRefusesPlainHttp) {
  FakeHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) { return Reply::whole(200, "x"); });
  testing::FakeNames names;
  names.first["site.test"] = {"127.0.0.1"};
  auto config = testing::fixture_config(names, {server.port()});
  config.https_only = true;
  WebClient client(config);
  auto url = parse_url("http://site.test:" + std::to_string(server.port()) + "/");
  auto r = client.get(*url, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_http_error(r.error()), "error sending request: only https addresses are allowed");
  EXPECT_TRUE(server.requests().empty());
}

// Without following, a redirect comes back as the response.
TEST(WebClient, AClientThatFollowsNoRedirectReturnsIt) {
  FakeHttpServer server;
  server.on("GET", "/", [](const RecordedRequest&) {
    return Reply::whole(301, "", {{"Location", "http://elsewhere.test/"}});
  });
  testing::FakeNames names;
  names.first["site.test"] = {"127.0.0.1"};
  auto config = testing::fixture_config(names, {server.port()});
  config.follow_redirects = false;
  WebClient client(config);
  auto r = client.get(*parse_url("http://site.test:" + std::to_string(server.port()) + "/"), {}, {});
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->status(), 301);
  // The target's name is never even looked up, so nothing was done toward following the redirect.
  EXPECT_EQ(names.times("elsewhere.test"), 0);
}

// web_fetch puts its own address in front of the description, so keeping the error's address would
// name one twice.
TEST(WebClient, DescribedErrorsDropTheAddressAndKeepTheCauses) {
  WebError e{WebError::Kind::Redirect, "http://a/", {"refused: b is this machine or a private network"}};
  EXPECT_EQ(e.full_text(), "error following redirect for url (http://a/): refused: b is this machine or a private network");
  EXPECT_EQ(describe_http_error(e), "error following redirect: refused: b is this machine or a private network");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
}

}  // namespace
}  // namespace qiv::tools::web
