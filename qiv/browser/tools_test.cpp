/*
 * Checks the agent's browser tools, first as plain functions over JSON and addresses, then end to
 * end with a real Chromium driven against small HTTP servers inside the test process. In the
 * end-to-end tests a call goes through the tool set's adapter for one owner to that owner's page,
 * and comes back as a snapshot of url, title, text and numbered elements, which later calls refer
 * to by number. Site names resolve to loopback through a fixture guard, and the port decides
 * whether an address counts as public. Pages go on loading after a call returns, so the tests poll
 * with a deadline for whatever they expect to arrive late.
 */
#include "qiv/browser/tools.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "qiv/browser/browser_test_support.hpp"
#include "qiv/browser/policy.hpp"
#include "qiv/os/process.hpp"
#include "qiv/testing/child_process.hpp"
#include "qiv/testing/eventually.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/tools/web/connect_proxy_test_support.hpp"
#include "qiv/tools/web/private_address.hpp"
#include "qiv/tools/web/web_test_support.hpp"

namespace qiv::browser {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;
using tools::web::IpAddress;

TEST(AddressPolicy, ThisComputerAndPrivateNetworksAreRefusedUnlessAProjectServesThem) {
  const std::filesystem::path project = "/projects/shop";
  // The lookup answers by folder, so 5173 counts as served only when the folder given to
  // page_address_refusal is this one. Any other folder gets an empty list.
  const std::optional<ProjectPorts> ports = ProjectPorts([&](const std::filesystem::path& p) {
    return p == project ? std::vector<std::uint16_t>{5173} : std::vector<std::uint16_t>{};
  });
  const std::string only_public =
      ". This browser opens public pages only. To show the person any address, show it in their browser view "
      "instead (it opens any address).";
  const std::string project_policy =
      ". This browser opens public pages, and pages on this computer that a process of this project serves itself "
      "(`process.start`). To show the person any address, show it in their browser view instead (it opens any "
      "address).";
  // `with_ports` false passes no lookup at all, which also selects the shorter wording that does
  // not mention `process.start`. An empty `refusal` means this check has no objection to the
  // address.
  struct Case {
    std::string address;
    bool with_ports;
    bool signed_in;
    std::optional<std::string> refusal;
  };
  const auto refused = [](std::string_view host) { return "refused: " + std::string(host) + " is this machine or a private network"; };
  const Case cases[] = {
      {"https://example.org/", false, false, std::nullopt},
      {"http://127.0.0.1/", false, false, refused("127.0.0.1") + only_public},
      {"http://[::1]:8080/", false, false, refused("[::1]") + only_public},
      {"http://localhost/", false, false, refused("localhost") + only_public},
      {"http://x.localhost/", false, false, refused("x.localhost") + only_public},
      {"http://10.0.0.8/", false, false, refused("10.0.0.8") + only_public},
      {"http://printer/", false, false, refused("printer") + only_public},
      {"http://nas.local/", false, false, refused("nas.local") + only_public},
      {"http://localhost:5173/", true, false, std::nullopt},
      {"http://127.0.0.1:5173/app", true, false, std::nullopt},
      {"http://localhost:5174/", true, false, refused("localhost") + project_policy},
      {"http://10.0.0.8:5173/", true, false, refused("10.0.0.8") + project_policy},
      {"http://localhost:5173/", true, true,
       refused("localhost") + ". The signed-in browser opens public pages only; open this page without `signed_in`."},
      {"blob:https://example.org/1", false, false, std::nullopt},
      {"blob:http://192.168.1.2/1", false, false, refused("192.168.1.2") + only_public},
      {"about:blank", false, false, std::nullopt},
      {"file:///etc/hosts", false, false, std::nullopt},
      {"", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_address_refusal(project, c.with_ports ? ports : std::nullopt, c.address, c.signed_in), c.refusal)
        << c.address;
  }
  // Without a project folder the call serves no project's pages.
  EXPECT_NE(page_address_refusal(std::nullopt, ports, "http://localhost:5173/", false), std::nullopt);
}

// Both limits are tested one step over and then exactly at the limit: 41 elements and 801
// characters bring the two notes about the remainder, 40 and 800 bring neither.
TEST(BrowserRender, KeepsFortyElementsAndEightHundredCharacters) {
  Json elements = Json::array();
  for (int i = 1; i <= 41; ++i) elements.push_back(Json::object({{"ref", i}, {"role", "button"}, {"name", "b"}}));
  // The first two entries replace plain buttons to cover the other line forms: a value is printed
  // after an equals sign, and `checked` false is printed as "(not checked)". An entry without the
  // `checked` key, like the buttons, prints no such remark.
  elements[0] = Json::object({{"ref", 1}, {"role", "textbox"}, {"name", "Pw"}, {"value", "\u2022\u2022\u2022\u2022"}});
  elements[1] = Json::object({{"ref", 2}, {"role", "checkbox"}, {"name", "Keep"}, {"checked", false}});
  Json data = Json::object({{"url", "https://a.example/"}, {"title", "A"}, {"text", std::string(801, 'x')},
                            {"elements", elements}, {"lines", 1}, {"signed_in", true}});
  auto rendered = browser_result_render("browser.read", data);
  ASSERT_TRUE(rendered.has_value());
  const std::string& text = rendered->text;
  // The heading counts all 41 elements although 40 are listed below it, so the reader can tell how
  // much was left out.
  EXPECT_TRUE(text.starts_with("\"A\" https://a.example/ \u00b7 signed in (1 lines, 41 elements)\n[1] textbox \"Pw\" = "
                               "\"\u2022\u2022\u2022\u2022\"\n[2] checkbox \"Keep\" (not checked)\n[3] button \"b\""))
      << text;
  EXPECT_NE(text.find("[40] button"), std::string::npos);
  EXPECT_EQ(text.find("[41] button"), std::string::npos);
  EXPECT_NE(text.find("\n(more elements: get_evidence on this result, path \"elements\")"), std::string::npos);
  EXPECT_NE(text.find("Text:\n" + std::string(800, 'x') + "\n(the rest: get_evidence on this result, path \"text\", "
                                                          "with `match`)"),
            std::string::npos);
  // `read` carries the page's address apart from the text, so it does not depend on where the text
  // is cut.
  EXPECT_EQ(rendered->read, std::vector<std::string>{"https://a.example/"});

  // Index 40 is the 41st element, the one that went over the limit.
  data["elements"].erase(40);
  data["text"] = std::string(800, 'x');
  const std::string whole = browser_result_render("browser.open", data)->text;
  EXPECT_EQ(whole.find("(more elements"), std::string::npos);
  EXPECT_EQ(whole.find("(the rest"), std::string::npos);
  // A screenshot result has no text form here, even when its data has the same fields as a read.
  EXPECT_EQ(browser_result_render("browser.screenshot", data), std::nullopt);
}

TEST(BrowserRef, NumbersAndTheirWrittenForms) {
  // A number may come as a JSON integer or as a string, bare after a plus sign or in the brackets
  // the rendered list uses, so "[7]" gives 7. The twenty nines exceed the largest 64-bit value,
  // 18446744073709551615, and must be refused instead of wrapping round. Zero parses, although
  // page numbering starts at 1: whether an element exists is decided later, against the page.
  const std::pair<Json, std::optional<std::uint64_t>> cases[] = {
      {7, 7},        {0, 0},         {"[7]", 7},      {"+12", 12},   {-1, std::nullopt}, {2.5, std::nullopt},
      {"seven", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
      {nullptr, std::nullopt}};
  for (const auto& [ref, want] : cases) {
    auto got = browser_ref_argument(Json::object({{"ref", ref}}), "browser.click");
    if (want) {
      EXPECT_EQ(got, *want) << ref.dump();
    } else {
      ASSERT_FALSE(got.has_value()) << ref.dump();
      EXPECT_EQ(got.error().text(), "invalid input for `browser.click`: `ref` is the number of an element in the page's list");
    }
  }
}

// The fixtures' names answer this computer, "intranet.example" 10.0.0.5,
// "inside.example" 127.0.0.1 and ::1, and "rebind.example" a public address
// at its first lookup and then 127.0.0.1 and ::1. The policy is the product's with
// only the given ports of 127.0.0.1 admitted: the fixtures there are the
// "public" sites, and every other port of this computer stays refused.
WebGuard fixture_guard(std::vector<std::uint16_t> public_ports) {
  const auto this_computer = std::vector<IpAddress>{*IpAddress::parse("127.0.0.1"), *IpAddress::parse("::1")};
  return WebGuard{
      .resolver = [this_computer, rebinds = std::make_shared<std::atomic<int>>(0)](
                      const std::string& host, tools::web::Deadline,
                      std::stop_token) -> std::expected<std::vector<IpAddress>, std::string> {
        if (host == "intranet.example") return std::vector<IpAddress>{*IpAddress::parse("10.0.0.5")};
        if (host == "inside.example") return this_computer;
        // The counter sits behind a shared pointer so that copies of the resolver count together;
        // a plain atomic captured by value would also make the closure impossible to copy. The
        // public answer is given once per guard, so a test can use this name for a single
        // rebinding.
        if (host == "rebind.example") {
          if (rebinds->fetch_add(1) == 0) return std::vector<IpAddress>{*IpAddress::parse("93.184.216.34")};
          return this_computer;
        }
        if (host == "nowhere.example") return std::unexpected(std::string("no such host"));
        // Names not listed above, shop.example among them, lead to loopback, where the fixture
        // servers listen. Whether such a name passes as a public site therefore depends on its
        // port being in `public_ports`.
        return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
      },
      .refuses = tools::web::testing::fixture_policy(std::move(public_ports))};
}

// One agent's browser setup in a temporary folder. `dir` is declared first and so destroyed last,
// after `tools` and `sessions` have let go of the browser whose profile lies inside it.
struct Browser {
  testing::TempDir dir;
  std::shared_ptr<BrowserSessions> sessions;
  std::shared_ptr<BrowserToolSet> tools;
  runtime::CallContext cx;

  // The two parameters admit a local server in different ways. A port in `public_ports` plays a
  // site on the internet, while `project_port` stays an address of this computer and is allowed
  // because the project serves it. With neither, loopback is refused.
  explicit Browser(std::vector<std::uint16_t> public_ports = {},
                   std::optional<std::uint16_t> project_port = std::nullopt) {
    auto browsers = std::make_shared<runtime::AgentBrowsers>();
    browsers->profile = dir.path() / "browser";
    browsers->program = std::filesystem::path(QIV_BROWSER_TESTDATA) / "chromium-test.sh";
    sessions = BrowserSessions::create(browsers, system_clock(), fixture_guard(std::move(public_ports)));
    const auto project = dir.path() / "project";
    if (project_port) {
      // Folder and port are captured by value because the sessions object keeps using the lookup
      // after this constructor has returned.
      sessions->set_project_ports([project, port = *project_port](const std::filesystem::path& p) {
        return p == project ? std::vector<std::uint16_t>{port} : std::vector<std::uint16_t>{};
      });
    }
    tools = std::make_shared<BrowserToolSet>(sessions);
    // This has to be the same path the lookup above compares with, or the project's port would not
    // be recognised as its own.
    cx.workspace = project;
  }
  // The default owner is the same string some tests pass to owner_context_open, which is how they
  // get hold of the very page these calls act on.
  runtime::ToolResult call(std::string_view action, Json input, std::string_view owner = "agent:a") {
    return tools->adapter_for(owner)->call(action, input, cx);
  }
};

// How many running processes name `text` on their command line.
std::size_t processes_naming(std::string_view text) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc are named by number; other entries, such as "self" or "meminfo",
    // would make std::stoul throw. The cast is needed because std::isdigit is undefined for
    // negative char values.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const std::string line = qiv::testing::process_command_line(static_cast<std::uint32_t>(std::stoul(name)));
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// Waits until the server has seen a request for `target`.
bool saw(const FakeHttpServer& server, std::string_view target) {
  // Returns at the first match, so the full 20 seconds are spent only when the request never
  // comes. The target is compared whole, query string included.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : server.requests()) {
      if (r.target == target) return true;
    }
    std::this_thread::sleep_for(20ms);  // polling the server's record, not waiting for an effect
  }
  return false;
}

// The page once it shows what `done` waits for: a navigation an action
// started may commit after the action's snapshot.
Json read_until(Browser& browser, const std::function<bool(const Json&)>& done) {
  // On timeout the last snapshot read is returned all the same, so a caller has to check the
  // condition again on the result. A failed read is not an error here, since a page in the middle
  // of a navigation may answer on the next try.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Json last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto read = browser.call("browser.read", Json::object());
    if (read) {
      last = read->value;
      if (done(last)) break;
    }
  }
  return last;
}

// Keeps the order of the snapshot, so comparing two results checks the order of the elements as
// well as their numbers and names.
std::vector<std::pair<std::int64_t, std::string>> refs_and_names(const Json& snapshot) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& e : snapshot["elements"]) out.emplace_back(e["ref"].get<std::int64_t>(), e["name"].get<std::string>());
  return out;
}

// Each control stands for one rule of the element list. The search field is named by its label and
// the password field, having none, by its `name` attribute. The hidden input, the disabled button,
// the button without size and the fully transparent one must stay out of the list, which leaves
// four entries.
constexpr std::string_view kShopPage = R"HTML(<!doctype html><html><head><title>Shop</title></head><body>
<h1>Welcome</h1><p>Fresh bread daily.</p>
<button onclick="fetch('/clicked')">Order</button>
<form action="/sent" method="get"><label for="q">Search</label><input id="q" name="q" value="old"></form>
<form><input type="password" name="pw" value="secret"></form>
<input type="hidden" name="h" value="x"><button disabled>Off</button>
<button style="width:0;height:0;padding:0;border:0;overflow:hidden">Z</button>
<button style="opacity:0">Ghost</button>
<a href="/next">Next page</a>
</body></html>)HTML";

TEST(BrowserTools, AProjectPageIsOpenedReadClickedTypedIntoAndPictured) {
  REQUIRE_CHROMIUM();
  FakeHttpServer server;
  server.on("GET", "/", [](const auto&) { return Reply::whole(200, std::string(kShopPage), {{"Content-Type", "text/html"}}); });
  server.on("GET", "/clicked", [](const auto&) { return Reply::whole(200, "ok"); });
  server.on("GET", "/sent", [](const auto&) {
    return Reply::whole(200, "<title>Sent</title><p>thanks</p>", {{"Content-Type", "text/html"}});
  });
  // The server's port is given as the project's and not as a public one, so this test passes only
  // through the rule for pages a project serves itself.
  Browser browser({}, server.port());
  const std::string home = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

  auto opened = browser.call("browser.open", Json::object({{"url", home}}));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  const Json& page = opened->value;
  EXPECT_EQ(page["url"], home);
  EXPECT_EQ(page["title"], "Shop");
  EXPECT_NE(page["text"].get<std::string>().find("Fresh bread daily."), std::string::npos);
  EXPECT_GE(page["lines"].get<std::uint64_t>(), 2u);
  EXPECT_EQ(page["signed_in"], false);
  // The numbers run without gaps in document order: controls that are left out use up none.
  EXPECT_EQ(refs_and_names(page), (std::vector<std::pair<std::int64_t, std::string>>{
                                      {1, "Order"}, {2, "Search"}, {3, "pw"}, {4, "Next page"}}));
  EXPECT_EQ(page["elements"][1]["value"], "old");
  // The page holds "secret", six characters, and the snapshot shows four bullets, so neither the
  // password nor its length comes through.
  EXPECT_EQ(page["elements"][2]["value"], "\u2022\u2022\u2022\u2022");
  // The page says "/next"; the snapshot gives the resolved address. `home` already ends in a
  // slash, hence "next" without one.
  EXPECT_EQ(page["elements"][3]["href"], home + "next");
  const auto rendered = browser_result_render("browser.open", page);
  ASSERT_TRUE(rendered.has_value());
  EXPECT_NE(rendered->text.find("\n[1] button \"Order\""), std::string::npos) << rendered->text;

  auto clicked = browser.call("browser.click", Json::object({{"ref", 1}}));
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  // The button's only effect is a fetch, so the request in the server's record is the proof that
  // the page's own click handler ran.
  EXPECT_TRUE(saw(server, "/clicked"));
  EXPECT_EQ(refs_and_names(clicked->value), refs_and_names(page));  // numbers hold within the document

  auto typed = browser.call("browser.type", Json::object({{"ref", 2}, {"text", "rye"}, {"submit", true}}));
  ASSERT_TRUE(typed.has_value()) << typed.error().text();
  // The field held "old" before. A target of "q=rye" shows that typing replaces the content
  // instead of adding to it, and that `submit` sent the form.
  EXPECT_TRUE(saw(server, "/sent?q=rye"));
  EXPECT_EQ(read_until(browser, [](const Json& p) { return p["title"] == "Sent"; })["title"], "Sent");

  auto back = browser.call("browser.back", Json::object());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Going back is a navigation too, and the snapshot returned by the action may still show the
  // page being left.
  const Json returned = read_until(browser, [&](const Json& p) { return p["url"] == home; });
  EXPECT_EQ(returned["url"], home);
  ASSERT_FALSE(returned["elements"].empty());
  EXPECT_EQ(returned["elements"][0]["ref"], 1);

  auto missing = browser.call("browser.click", Json::object({{"ref", 99}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "tool error: no element [99] on this page; browser.read lists them");

  auto picture = browser.call("browser.screenshot", Json::object());
  ASSERT_TRUE(picture.has_value()) << picture.error().text();
  ASSERT_EQ(picture->pictures.size(), 1u);
  EXPECT_EQ(picture->pictures[0].media_type, "image/jpeg");
  const auto& bytes = *picture->pictures[0].bytes;
  // The size is asserted first because the next two lines index into the bytes. FF D8 is the
  // marker every JPEG starts with, so the declared media type is checked against the data itself.
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  EXPECT_EQ(picture->value["title"], "Shop");
}

TEST(BrowserTools, NumbersHoldAcrossSnapshotsAndCapAtTwoHundred) {
  REQUIRE_CHROMIUM();
  FakeHttpServer server;
  // The doubled backslash hands the escape on to JavaScript, which makes a title with half a
  // surrogate pair in it. Such a string has no valid UTF-8 form and must be repaired on its way
  // into JSON.
  std::string many = "<title>x</title><script>document.title = 'a\\uD800b'</script>"
                     "<button onclick=\"document.body.prepend(Object.assign(document.createElement('button'), "
                     "{textContent: 'Added'}))\">Grow</button>";
  // With the Grow button this makes 251 buttons, 51 more than a snapshot lists.
  for (int i = 0; i < 250; ++i) many += "<button>b" + std::to_string(i) + "</button>";
  server.on("GET", "/many", [many](const auto&) { return Reply::whole(200, many, {{"Content-Type", "text/html"}}); });
  Browser browser({server.port()});
  const std::string url = "http://shop.example:" + std::to_string(server.port()) + "/many";

  const auto asked = std::chrono::steady_clock::now();
  auto opened = browser.call("browser.open", Json::object({{"url", url}}));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 25s);  // the lone surrogate cost no reply wait
  // The lone surrogate becomes U+FFFD, whose UTF-8 bytes are EF BF BD. The literal is split
  // because "b" is a hex digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(opened->value["title"], "a\xEF\xBF\xBD" "b");
  ASSERT_EQ(opened->value["elements"].size(), 200u);
  EXPECT_EQ(opened->value["elements"][199]["ref"], 200);

  auto grown = browser.call("browser.click", Json::object({{"ref", 1}}));
  ASSERT_TRUE(grown.has_value()) << grown.error().text();
  // The new first button gets the next number; the others keep theirs.
  EXPECT_EQ(grown->value["elements"][0]["name"], "Added");
  // Numbers 1 to 200 were given out by the first snapshot, so the newcomer gets 201 although it
  // now stands first. Renumbering by position would make a number the agent already holds point at
  // a different button.
  EXPECT_EQ(grown->value["elements"][0]["ref"], 201);
  EXPECT_EQ(grown->value["elements"][1]["ref"], 1);

  auto page = browser.sessions->owner_context_open("agent:a", false, {});
  ASSERT_TRUE(page.has_value()) << page.error();
  // Numbered elements carry their number in a `data-qiv-ref` attribute. Counting the buttons
  // without one in the page itself shows that those past the cap were not numbered silently.
  auto unnumbered = browser_evaluate(*page, "document.querySelectorAll('button:not([data-qiv-ref])').length", {});
  ASSERT_TRUE(unnumbered.has_value()) << unnumbered.error();
  EXPECT_EQ(*unnumbered, 51);  // 252 buttons, 201 numbered
}

TEST(BrowserTools, AddressesAreCheckedBeforeOpeningAndAfterLoading) {
  REQUIRE_CHROMIUM();
  FakeHttpServer server;
  const std::string port = std::to_string(server.port());
  // The redirect keeps to the admitted port, so the refusal expected below comes from the .local
  // name and not from the port.
  server.on("GET", "/away", [port](const auto&) {
    return Reply::whole(302, "", {{"Location", "http://nas.local:" + port + "/inside"}});
  });
  server.on("GET", "/inside", [](const auto&) { return Reply::whole(200, "<title>Inside</title>", {{"Content-Type", "text/html"}}); });
  Browser browser({server.port()});

  // A public-looking name that resolves to a private address is never opened.
  auto intranet = browser.call("browser.open", Json::object({{"url", "http://intranet.example:" + port + "/"}}));
  ASSERT_FALSE(intranet.has_value());
  EXPECT_TRUE(intranet.error().text().starts_with(
      "tool error: refused: intranet.example is this machine or a private network. This browser opens public pages only."))
      << intranet.error().text();
  // Both checks together show that the refusal came before anything was started: the server saw no
  // request, and no browser exists yet.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(browser.sessions->fresh_browser(), nullptr);

  // A public page that redirects inside is refused once loaded, and left blank.
  auto redirected = browser.call("browser.open", Json::object({{"url", "http://shop.example:" + port + "/away"}}));
  ASSERT_FALSE(redirected.has_value());
  EXPECT_TRUE(redirected.error().text().starts_with("tool error: refused: nas.local is this machine or a private network."))
      << redirected.error().text();
  // The refusal must not leave the loaded page behind, or a plain read would hand over the content
  // that the open had just refused.
  auto blank = browser.call("browser.read", Json::object());
  ASSERT_TRUE(blank.has_value()) << blank.error().text();
  EXPECT_EQ(blank->value["url"], "about:blank");
}

// Whatever takes an agent's page to this computer goes through the web
// guard first: a public page's redirect, script, meta refresh, a name that
// answers loopback (also one that answered a public address when the tool
// checked it), over http and https. The service of this computer, on both
// loopback addresses, sees no request, not even for its icon.
TEST(BrowserTools, NoRouteOfAPublicPageReachesThisComputer) {
  REQUIRE_CHROMIUM();
  FakeHttpServer site;
  FakeHttpServer inside;
  // Listens on the IPv6 loopback under the same port number as `inside`, so a request that reaches
  // this computer by way of [::1] is counted too. If that port cannot be bound, the assertion ends
  // the test, since a count of zero would then prove nothing.
  tools::web::testing::CountingListener inside_six("::1", inside.port());
  ASSERT_TRUE(inside_six.bound());
  const std::string local = std::to_string(inside.port());
  // Body and target are captured by value because the server calls these handlers long after the
  // helper has returned.
  const auto html = [](std::string body) {
    return [body](const testing::RecordedRequest&) { return Reply::whole(200, body, {{"Content-Type", "text/html"}}); };
  };
  const auto moved = [](std::string to) {
    return [to](const testing::RecordedRequest&) { return Reply::whole(302, "", {{"Location", to}}); };
  };
  site.on("GET", "/redirect", moved("http://127.0.0.1:" + local + "/secret"));
  site.on("GET", "/secure", moved("https://127.0.0.1:" + local + "/secret"));
  site.on("GET", "/named", moved("http://inside.example:" + local + "/secret"));
  site.on("GET", "/script", html("<title>Script</title><script>location.href = 'http://localhost:" + local +
                                 "/secret'</script>"));
  site.on("GET", "/meta", html("<title>Meta</title><meta http-equiv=\"refresh\" content=\"0;url=http://[::1]:" + local +
                               "/secret\">"));
  // Only the public site's port is admitted. The port of `inside` is not, whichever name or
  // address leads to it.
  Browser browser({site.port()});
  const std::string public_site = "http://shop.example:" + std::to_string(site.port());
  const std::string refused = " is this machine or a private network";
  // The expected text differs for https: the browser asks the proxy for a tunnel, and when that is
  // refused Chromium shows its own error page instead of the proxy's answer. The rebinding name is
  // opened directly, so the tool's check uses up the one public answer and the next lookup, made
  // for the connection, gets loopback.
  const struct {
    std::string address;
    std::string shows;  // in the tool's refusal or the page's text once the browser got there
  } routes[] = {
      {public_site + "/redirect", "refused: 127.0.0.1" + refused},
      {public_site + "/secure", "ERR_TUNNEL_CONNECTION_FAILED"},
      {public_site + "/named", "refused: inside.example" + refused},
      {public_site + "/script", "refused: localhost" + refused},
      {public_site + "/meta", "refused: [::1]" + refused},
      {"http://rebind.example:" + local + "/secret", "refused: rebind.example" + refused},
  };
  for (const auto& route : routes) {
    auto opened = browser.call("browser.open", Json::object({{"url", route.address}}));
    std::string seen = opened ? opened->value["text"].get<std::string>() : opened.error().text();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // A script or meta refresh moves on after the first page has loaded, so the open may succeed
    // with the harmless page's text. Reading goes on until the expected words turn up in a page or
    // in a refusal.
    while (seen.find(route.shows) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto read = browser.call("browser.read", Json::object());
      seen = read ? read->value["text"].get<std::string>() : read.error().text();
    }
    EXPECT_NE(seen.find(route.shows), std::string::npos) << route.address << ": " << seen;
  }
  // Looked at after all the routes have run, so a request from any one of them would show here,
  // including one for an icon.
  EXPECT_TRUE(inside.requests().empty());
  EXPECT_EQ(inside_six.accepted(), 0);
}

// A UDP port of this computer that counts the datagrams reaching it.
class UdpSink {
 public:
  explicit UdpSink(const char* address) {
    const bool six = std::string_view(address).find(':') != std::string_view::npos;
    // Non-blocking, so that received() can empty the queue and come back when nothing is left
    // instead of waiting for a datagram.
    fd_ = ::socket(six ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (six) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &a->sin_addr);
      len = sizeof *a;
    }
    // The port in the zeroed address is 0, which lets the system pick a free one, and getsockname
    // then writes the choice back into `addr`. If the bind fails, `port_` stays 0 and bound() is
    // false, so bound() has to be checked before the port is used.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
             ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  // Counts what has arrived since the previous call, because reading takes the datagrams off the
  // queue. One recv takes one datagram whatever its length, and an empty one returns 0 and still
  // counts.
  int received() {
    int n = 0;
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// WebRTC speaks UDP to the STUN and TURN servers a page names, which no
// proxy carries: a public page's peer connection to this computer's servers
// sends them nothing, and its TURN over TCP meets the guard.
TEST(BrowserTools, APagesPeerConnectionSendsNothingToThisComputer) {
  REQUIRE_CHROMIUM();
  UdpSink four("127.0.0.1");
  UdpSink six("::1");
  tools::web::testing::CountingListener tcp_turn("127.0.0.1", 0);
  ASSERT_TRUE(four.bound() && six.bound() && tcp_turn.bound());
  const auto at = [](std::string_view host, std::uint16_t port) { return std::string(host) + ":" + std::to_string(port); };
  // Each UDP port is named as a STUN and as a TURN server. The TURN entries need a username and a
  // credential, however meaningless, because the RTCPeerConnection constructor throws without them
  // and the page would then test nothing.
  std::string servers;
  for (const std::string& where : {at("127.0.0.1", four.port()), at("[::1]", six.port())}) {
    servers += "{urls: 'stun:" + where + "'}, {urls: 'turn:" + where +
               "?transport=udp', username: 'u', credential: 'p'}, ";
  }
  servers += "{urls: 'turn:" + at("127.0.0.1", tcp_turn.port()) + "?transport=tcp', username: 'u', credential: 'p'}";
  // The data channel gives the offer something to connect; without it no candidates would be
  // gathered and no server contacted. Setting the local description starts the gathering, and the
  // title makes its state visible to a snapshot.
  const std::string page = "<title>Calling</title><script>"
                           "const pc = new RTCPeerConnection({iceServers: [" + servers + "]});"
                           "pc.createDataChannel('d');"
                           "pc.onicegatheringstatechange = () => { document.title = pc.iceGatheringState; };"
                           "pc.createOffer().then(offer => pc.setLocalDescription(offer));"
                           "</script>";
  FakeHttpServer site;
  site.on("GET", "/call", [page](const auto&) { return Reply::whole(200, page, {{"Content-Type", "text/html"}}); });
  Browser browser({site.port()});
  auto opened = browser.call("browser.open", Json::object({{"url", "http://shop.example:" + std::to_string(site.port()) + "/call"}}));
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // Gathering has to be complete before the counts are read. Zeros taken earlier could just mean
  // that the browser had not tried yet.
  EXPECT_EQ(read_until(browser, [](const Json& p) { return p["title"] == "complete"; })["title"], "complete");
  EXPECT_EQ(four.received(), 0);
  EXPECT_EQ(six.received(), 0);
  EXPECT_EQ(tcp_turn.accepted(), 0);
}

TEST(BrowserTools, WindowsAPageOpensBecomeTheAgentsPage) {
  REQUIRE_CHROMIUM();
  FakeHttpServer server;
  const auto html = [](std::string body) {
    return [body](const testing::RecordedRequest&) { return Reply::whole(200, body, {{"Content-Type", "text/html"}}); };
  };
  server.on("GET", "/", html("<title>Opener</title><a href=\"/popup\" target=\"_blank\">Out</a>"));
  server.on("GET", "/popup", html("<title>Popup</title><button onclick=\"fetch('/from-popup')\">Here</button>"
                                  "<button onclick=\"window.open('/second')\">Win</button>"));
  server.on("GET", "/second", html("<title>Second</title>"));
  server.on("GET", "/from-popup", [](const auto&) { return Reply::whole(204, ""); });
  Browser browser({server.port()});
  const std::string url = "http://shop.example:" + std::to_string(server.port()) + "/";
  auto opened = browser.call("browser.open", Json::object({{"url", url}}));
  ASSERT_TRUE(opened) << opened.error().text();
  // Taken before the click, while the opener is still the agent's page, so that its target can be
  // compared and looked for afterwards.
  const auto opener = browser.sessions->owner_context_open("agent:a", false, {});
  ASSERT_TRUE(opener);

  ASSERT_TRUE(browser.call("browser.click", Json::object({{"ref", 1}})).has_value());
  EXPECT_EQ(read_until(browser, [](const Json& p) { return p["title"] == "Popup"; })["title"], "Popup");
  const auto popup = browser.sessions->owner_context_open("agent:a", false, {});
  ASSERT_TRUE(popup);
  EXPECT_NE(popup->target_id, opener->target_id);
  // Asks the browser itself for its open targets, by way of the popup's connection. A failed query
  // counts as not closed, so it is tried again and never taken for success.
  const auto opener_closed = [&] {
    auto targets = popup->browser->run("Target.getTargets", Json::object(), std::nullopt, {});
    if (!targets) return false;
    for (const auto& info : (*targets)["targetInfos"]) {
      if (info["targetId"] == opener->target_id) return false;
    }
    return true;
  };
  EXPECT_TRUE(testing::eventually(opener_closed, 10s));

  // Later actions act on the popup.
  auto here = browser.call("browser.click", Json::object({{"ref", 1}}));
  ASSERT_TRUE(here) << here.error().text();
  // The opener's link had number 1 as well, so a successful click alone would not tell the pages
  // apart. This request can only come from the popup's button.
  EXPECT_TRUE(saw(server, "/from-popup"));

  // A script's window is followed as a link's is.
  ASSERT_TRUE(browser.call("browser.click", Json::object({{"ref", 2}})).has_value());
  EXPECT_EQ(read_until(browser, [](const Json& p) { return p["title"] == "Second"; })["title"], "Second");
}

TEST(BrowserTools, TheSignedInBrowserRefusesAProjectsOwnPageBeforeStarting) {
  // Needs no Chromium and no server on 5173, as the refusal must come from the address alone.
  Browser browser({}, 5173);
  auto refused = browser.call("browser.open", Json::object({{"url", "http://localhost:5173/"}, {"signed_in", true}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "tool error: refused: localhost is this machine or a private network. The signed-in browser opens public pages only; "
            "open this page without `signed_in`.");
  // The refused call must leave nothing behind: no browser running and no owner recorded as
  // holding the signed-in one.
  EXPECT_EQ(browser.sessions->signed_in_browser(), nullptr);
  EXPECT_EQ(browser.sessions->signed_in_holder(), std::nullopt);
}

// An address pasted with white space of another script around it (a no-break
// space, an ideographic space) is the address without it.
TEST(BrowserTools, AnAddressIsReadWithoutTheWhiteSpaceAroundIt) {
  Browser browser({}, 5173);
  struct Case {
    std::string url;
    std::string error;
  };
  // Both characters take several bytes in UTF-8, so trimming byte by byte for ASCII white space
  // would miss them. The first case is nothing but white space and ends up as an empty address.
  // The second reaches the check for localhost, which shows that the trimmed text was read as host
  // and port even without a scheme. Asking for `signed_in` makes it stop there, before a browser
  // starts.
  const Case cases[] = {
      {"\u00a0 \u3000", "invalid input for `browser.open`: `` is not an address"},
      {"\u00a0localhost:5173\u3000",
       "tool error: refused: localhost is this machine or a private network. The signed-in browser opens public pages "
       "only; open this page without `signed_in`."},
  };
  for (const auto& c : cases) {
    auto opened = browser.call("browser.open", Json::object({{"url", c.url}, {"signed_in", true}}));
    ASSERT_FALSE(opened) << c.url;
    EXPECT_EQ(opened.error().text(), c.error) << c.url;
  }
  EXPECT_EQ(browser.sessions->signed_in_browser(), nullptr);
}

TEST(BrowserSessionsTest, OwnersKeepTheirPagesApartAndAReplacedBrowserGivesNewOnes) {
  REQUIRE_CHROMIUM();
  FakeHttpServer server;
  // The title repeats the cookie the request brought, and each answer sets one. A first visit thus
  // shows "none" and a later visit from the same cookie store "seen=1".
  server.on("GET", "/", [](const testing::RecordedRequest& r) {
    return Reply::whole(200, "<title>" + r.header("Cookie").value_or("none") + "</title>",
                        {{"Content-Type", "text/html"}, {"Set-Cookie", "seen=1"}});
  });
  Browser browser({server.port()});
  // Both folders are made before the first open, so that the browser's start finds them: one looks
  // like the leftover of an earlier run, the other like the lasting signed-in profile.
  std::filesystem::create_directories(browser.dir.path() / "browser" / "fresh-1-2");
  std::filesystem::create_directories(browser.dir.path() / "browser" / "signed-in");
  const std::string url = "http://shop.example:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(browser.call("browser.open", Json::object({{"url", url}}), "a").has_value());
  auto again = browser.call("browser.open", Json::object({{"url", url}}), "a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value["title"], "seen=1");
  auto other = browser.call("browser.open", Json::object({{"url", url}}), "b");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->value["title"], "none");  // a context of its own

  auto first = browser.sessions->owner_context_open("a", false, {});
  auto second = browser.sessions->owner_context_open("a", false, {});
  ASSERT_TRUE(first && second);
  // Opening the context again must return the page the owner already has. A new one each time
  // would lose the page between two tool calls.
  EXPECT_EQ(first->session_id, second->session_id);
  EXPECT_EQ(first->target_id, second->target_id);

  // The profile is fresh-{pid}-{nanos}; a stale fresh folder went, signed-in stays.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(browser.dir.path() / "browser")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Exactly two names means that the planted fresh folder is gone and the running browser has
  // added its own. After sorting, "fresh-" comes before "signed-in", which fixes the indexes
  // below.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "signed-in");
  EXPECT_TRUE(names[0].starts_with("fresh-" + std::to_string(::getpid()) + "-")) << names[0];

  const pid_t old_pid = browser.sessions->fresh_browser()->pid();
  ::kill(old_pid, SIGKILL);
  // SIGKILL takes effect a little later, and a call made before the death is noticed could still
  // go to the old browser.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (browser.sessions->fresh_browser()->is_alive() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  auto replaced = browser.call("browser.read", Json::object(), "a");
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  // The owner keeps its name but not its page: in the new browser it starts from a blank one, and
  // the read succeeds without a new open.
  EXPECT_EQ(replaced->value["url"], "about:blank");
  EXPECT_NE(browser.sessions->fresh_browser()->pid(), old_pid);

  browser.sessions->release_owner("a", {});
  EXPECT_FALSE(browser.sessions->uses_signed_in("a"));

  // The last holder ends the browser with every process it started.
  const std::string profile = (browser.dir.path() / "browser").string();
  // The tool set was built from the sessions pointer, so dropping one of the two would not be
  // enough. The processes are found by the profile path on their command lines. The count follows
  // at once, without polling, so the teardown has to have ended them by the time reset returns.
  browser.tools.reset();
  browser.sessions.reset();
  EXPECT_EQ(processes_naming(profile), 0u);
}

}  // namespace
}  // namespace qiv::browser
