/*
 * Runs the browser operations through the resource executor, against a scripted fake that logs the
 * commands it gets and against a real Chromium loading pages from a local HTTP server. A test
 * first calls open_with_browser, then drives the page with view() and checks the answer, the
 * logged commands or the session service itself. The browser's profile folder is shared ground:
 * the tests write the fake's options there and read its command log back.
 */
#include "qiv/ui/resources/browser_arms.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "qiv/browser/browser_test_support.hpp"
#include "qiv/browser/sessions.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/testing/fake_http_server.hpp"
#include "qiv/ui/app/host_defaults.hpp"
#include "qiv/ui/resources/resource_calls.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using K = ResourceOperationKind;
using qiv::testing::FakeHttpServer;
using qiv::testing::Reply;

const std::filesystem::path kTestdata = QIV_BROWSER_TESTDATA;

// Keeps a share of the session service beside the host, so that a test can ask it directly about
// pages and browser processes. The pointer stays null when a test opens the host without a
// program.
class BrowserArmsTest : public testing::ResourceFixture {
 protected:
  // A host whose browser service starts `program` (none: no service).
  void open_with_browser(std::optional<std::filesystem::path> program) {
    HostOptions o;
    o.engine = chat_engine();
    auto services = std::make_shared<ResourceServices>();
    // Without a program `services->browser` stays null, which is the state run_browser_arm answers
    // with its refusal.
    if (program) {
      auto browsers = std::make_shared<runtime::AgentBrowsers>();
      // The profile must be browser_folder(), because fake_options() and sent() look for their
      // files in that same folder.
      browsers->profile = browser_folder();
      browsers->program = *program;
      sessions = browser::BrowserSessions::create(browsers);
      services->browser = sessions;
    }
    o.resources = services;
    auto opened = Host::open(with_host_defaults(std::move(o)), {});
    ASSERT_TRUE(opened) << opened.error();
    host = opened->host;
  }
  void TearDown() override {
    // The host is let go before the fixture's own share of the sessions, so the session service
    // still exists while the host is being released.
    testing::ResourceFixture::TearDown();
    host.reset();
    sessions.reset();
  }

  std::filesystem::path browser_folder() const { return dir.path() / "browser"; }
  // The calls made through here name the same resource "b1" of the fixture's chat, so within one
  // test they act on one owner's page.
  CallResult view(K kind, Json input = nullptr) { return run(ref(ResourceKind::browser, "b1"), kind, std::move(input)); }

  // The fake's options, read by it at every command.
  void fake_options(const Json& options) {
    // The folder is made here because options may be set before any browser has started. The
    // unnamed stream closes at the end of its statement, so the options are on disk before the
    // next command. The file is replaced as a whole: an option set earlier and not repeated is
    // gone.
    std::filesystem::create_directories(browser_folder());
    std::ofstream(browser_folder() / "fake.json") << print_json(options);
  }
  // The commands the fake was sent with this method, in order.
  std::vector<Json> sent(std::string_view method) const {
    std::vector<Json> out;
    // If the log does not exist yet, the stream fails to open, the loop never runs and the list
    // comes back empty.
    std::ifstream in(browser_folder() / "commands.log");
    for (std::string line; std::getline(in, line);) {
      auto command = parse_json(line);
      if (command && (*command)["method"] == std::string(method)) out.push_back(std::move(*command));
    }
    return out;
  }
  // Null when the method was never sent, so a comparison in a test fails with a readable value
  // instead of reading the back of an empty list.
  Json last_params(std::string_view method) const {
    const auto all = sent(method);
    return all.empty() ? Json(nullptr) : all.back()["params"];
  }

  // Snapshots until `done` holds (a page's reaction may come a little after
  // the input that caused it).
  Json snapshot_until(const std::function<bool(const Json&)>& done) {
    // Reaching the deadline is not reported: the last answer is returned whether or not `done`
    // accepted it, so the caller has to check the value again.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    Json last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = view(K::browser_snapshot);
      if (frame) {
        last = *frame;
        if (done(last)) break;
      } else {
        // `done` is asked only about frames. A refusal is kept as text, so after a timeout the
        // last error is returned rather than an older frame.
        last = frame.error().full_text();
      }
    }
    return last;
  }

  std::shared_ptr<browser::BrowserSessions> sessions;
};

TEST_F(BrowserArmsTest, WithoutABrowserServiceEveryOperationIsRefusedWhateverItsInput) {
  open_with_browser(std::nullopt);
  for (const K kind : {K::browser_open, K::browser_snapshot, K::browser_navigate, K::browser_resize,
                       K::browser_pointer, K::browser_key, K::browser_text, K::browser_wheel, K::browser_back,
                       K::browser_reload, K::browser_stop, K::browser_close}) {
    // The second input carries a bad address and a bad event. Getting the same answer as for null
    // shows that the service is looked for before the input is judged.
    for (const Json& input : {Json(nullptr), testing::json(R"({"url":"nope","event":"bad"})")}) {
      EXPECT_EQ(outcome(view(kind, input)), "Chromium is not available on that computer") << static_cast<int>(kind);
    }
  }
  // The operation is matched against the reference's resource kind first, so a terminal reference
  // is refused for its kind and the absent browser is not mentioned.
  EXPECT_EQ(outcome(run(ref(ResourceKind::terminal, "t1"), K::browser_open)),
            "operation BrowserOpen is not valid for Terminal");
}

TEST_F(BrowserArmsTest, ForgettingAChatsResourcesClosesItsPagesAndDropsOnlyItsSubscriptions) {
  open_with_browser(kTestdata / "fake-devtools.py");
  const std::string session = this->session.id;
  ASSERT_EQ(outcome(view(K::browser_open, testing::json(R"({"url":"http://example.com/"})"))), "ok {}");
  // The chat's turns' page.
  ASSERT_TRUE(sessions->owner_context_open(runtime::chat_turn_tool_owner(session), false, {}));
  // Another chat's page in the same browser. It has to survive the forgetting, which is why two
  // contexts are disposed below and not three.
  ASSERT_TRUE(sessions->owner_context_open(runtime::chat_turn_tool_owner("other"), false, {}));
  const ResourceKey mine{ResourceKind::browser, project.id, "b1"};
  const ResourceKey shared{ResourceKind::browser, project.id, "b2"};
  // This differs from the fixture's own "b2" reference in its session only, so the two subscribers
  // of `shared` can be told apart by nothing but their chat.
  auto others = ref(ResourceKind::browser, "b2");
  others.location.session = "other";
  resource_services(*host).registry.insert(mine, ref(ResourceKind::browser, "b1"));
  resource_services(*host).registry.insert(shared, ref(ResourceKind::browser, "b2"));
  resource_services(*host).registry.insert(shared, others);

  auto forgot = chat_forget_resources(*host, session, {});
  ASSERT_TRUE(forgot) << forgot.error();
  EXPECT_EQ(*forgot, testing::json(R"({"forgotten":true})"));
  EXPECT_EQ(sent("Target.disposeBrowserContext").size(), 2u);  // the view's context and the turns'
  // `mine` had this chat as its one subscriber, so its key goes altogether, while `shared` stays
  // with the other chat's reference.
  EXPECT_FALSE(resource_services(*host).registry.has_key(mine));
  EXPECT_EQ(resource_services(*host).registry.subscribers(shared), std::vector<ResourceRef>{others});

  // Nothing is left to close: a second forgetting sends nothing.
  ASSERT_TRUE(chat_forget_resources(*host, session, {}));
  EXPECT_EQ(sent("Target.disposeBrowserContext").size(), 2u);
  // The next view operation starts on a new blank page.
  ASSERT_TRUE(view(K::browser_snapshot).has_value());
  EXPECT_EQ(sent("Target.createTarget").size(), 4u);  // the view, two chats' turns, the view again
}

TEST_F(BrowserArmsTest, RefusedInputsStartNoBrowser) {
  open_with_browser(kTestdata / "fake-devtools.py");
  struct Case {
    K kind;
    const char* input;
    const char* answer;
  };
  // The address cases differ in how the text parses. "example.com" has no scheme and is refused as
  // no web address, while in "example.com:80" the part before the colon reads as a scheme, so it
  // is refused as a page of the wrong kind. Event names are matched exactly: "keydown" is unknown
  // here, and "keyDown" is accepted in the next test.
  const Case cases[] = {
      {K::browser_open, R"({"url":"example.com"})", "the Browser needs an http or https address"},
      {K::browser_open, R"({"url":""})", "the Browser needs an http or https address"},
      {K::browser_navigate, R"({})", "the Browser needs an http or https address"},
      {K::browser_open, R"({"url":7})", "the Browser needs an http or https address"},
      {K::browser_open, R"({"url":"about:blank"})", "the Browser opens http and https pages"},
      {K::browser_navigate, R"({"url":"file:///etc/hosts"})", "the Browser opens http and https pages"},
      {K::browser_open, R"({"url":"example.com:80"})", "the Browser opens http and https pages"},
      {K::browser_pointer, R"({"event":"mouseWheel"})", "unknown pointer event"},
      {K::browser_pointer, R"({})", "unknown pointer event"},
      {K::browser_key, R"({"event":"keydown"})", "unknown key event"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(view(c.kind, testing::json(c.input))), c.answer) << c.input;
  // Two views of the same fact: the service holds no browser, and the fake, which logs what it is
  // sent, left no log.
  EXPECT_EQ(sessions->fresh_browser(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(browser_folder() / "commands.log"));
}

TEST_F(BrowserArmsTest, InputsAreReadByTheirFormsAndSentAsTheBrowserExpectsThem) {
  open_with_browser(kTestdata / "fake-devtools.py");
  ASSERT_EQ(outcome(view(K::browser_open, testing::json(R"({"url":"HTTP://Example.COM/a b"})"))), "ok {}");
  // The address is normalised before it is sent: scheme and host go to lower case and the space in
  // the path becomes %20.
  EXPECT_EQ(last_params("Page.navigate"), testing::json(R"({"url":"http://example.com/a%20b"})"));

  // `method` and `params` are the command expected in the fake's log after the operation has run.
  struct Case {
    K kind;
    const char* input;
    const char* method;
    const char* params;
  };
  // Values out of range are treated in two ways. A click count of 7 is capped at 3, but 256 and
  // the fractional form 2.0 fall back to 1. A resize of 100 by 5000 at scale 3 is clamped to 320
  // by 1200 at scale 2, while 800.5 and -1 are not taken as sizes and give the default 1280 by
  // 900. Modifiers of 258 arrive as 2, which is 258 less 256. Enter carries key code 13 and the
  // text "\r"; Tab has code 9 but no text, and the letter's key-up has code 0.
  const Case cases[] = {
      {K::browser_pointer, R"({"event":"mousePressed","x":10,"y":2.5,"button":"left","clicks":256})",
       "Input.dispatchMouseEvent", R"({"type":"mousePressed","x":10.0,"y":2.5,"button":"left","clickCount":1})"},
      {K::browser_pointer, R"({"event":"mouseReleased","clicks":2.0})", "Input.dispatchMouseEvent",
       R"({"type":"mouseReleased","x":0.0,"y":0.0,"button":"none","clickCount":1})"},
      {K::browser_pointer, R"({"event":"mouseMoved","clicks":7})", "Input.dispatchMouseEvent",
       R"({"type":"mouseMoved","x":0.0,"y":0.0,"button":"none","clickCount":3})"},
      {K::browser_resize, R"({"width":800.5,"height":-1})", "Emulation.setDeviceMetricsOverride",
       R"({"width":1280,"height":900,"deviceScaleFactor":1.0,"mobile":false})"},
      {K::browser_resize, R"({"width":100,"height":5000,"scale":3})", "Emulation.setDeviceMetricsOverride",
       R"({"width":320,"height":1200,"deviceScaleFactor":2.0,"mobile":false})"},
      {K::browser_key, R"({"event":"keyDown","key":"Enter","code":"Enter","modifiers":258})", "Input.dispatchKeyEvent",
       R"({"type":"keyDown","key":"Enter","code":"Enter","modifiers":2,"windowsVirtualKeyCode":13,)"
       R"("nativeVirtualKeyCode":13,"text":"\r","unmodifiedText":"\r"})"},
      {K::browser_key, R"({"event":"rawKeyDown","key":"Tab","code":"Tab"})", "Input.dispatchKeyEvent",
       R"({"type":"rawKeyDown","key":"Tab","code":"Tab","modifiers":0,"windowsVirtualKeyCode":9,)"
       R"("nativeVirtualKeyCode":9,"text":"","unmodifiedText":""})"},
      {K::browser_key, R"({"event":"keyUp","key":"a","code":"KeyA"})", "Input.dispatchKeyEvent",
       R"({"type":"keyUp","key":"a","code":"KeyA","modifiers":0,"windowsVirtualKeyCode":0,)"
       R"("nativeVirtualKeyCode":0,"text":"","unmodifiedText":""})"},
      {K::browser_wheel, R"({"x":5,"y":6,"dx":-1.5,"dy":120})", "Input.dispatchMouseEvent",
       R"({"type":"mouseWheel","x":5.0,"y":6.0,"deltaX":-1.5,"deltaY":120.0})"},
      {K::browser_text, R"({"text":"héllo"})", "Input.insertText", R"({"text":"héllo"})"},
      {K::browser_back, "null", "Runtime.evaluate",
       R"j({"expression":"history.back()","returnByValue":true,"awaitPromise":true})j"},
      {K::browser_reload, "null", "Page.reload", "{}"},
      {K::browser_stop, "null", "Page.stopLoading", "{}"},
  };
  // The cases run in turn on one page. Several share a method, and last_params() picks the newest
  // command, so each check must follow its own operation directly.
  for (const auto& c : cases) {
    ASSERT_EQ(outcome(view(c.kind, testing::json(c.input))), "ok {}") << c.input;
    // The printed forms are compared, so the way a number is written counts too: an x given as 10
    // has to go out as 10.0.
    EXPECT_EQ(print_json(last_params(c.method)), print_json(testing::json(c.params))) << c.input;
  }

  // A frame reports the size asked for, clamped; the picture is passed on
  // as the browser's text, up to 4 MiB of it.
  EXPECT_EQ(outcome(view(K::browser_snapshot)),
            R"(ok {"image":"AAAAAAAA","media_type":"image/jpeg","url":"about:blank","title":"Fake page",)"
            R"("loading":false,"width":1280,"height":900})");
  // 4000 comes down to 1920 and 100 goes up to 240. The snapshot before this one gave no size and
  // reports the default 1280 by 900, not the 320 by 1200 of the last resize case.
  auto asked = view(K::browser_snapshot, testing::json(R"({"width":4000,"height":100})"));
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ((*asked)["width"], 1920);
  EXPECT_EQ((*asked)["height"], 240);
  // 4 x 1024 x 1024 = 4,194,304 characters is the longest text that passes, and one more is
  // refused below. The limit is on the Base64 text, not on the smaller picture it decodes to.
  fake_options(testing::json(R"({"frame_chars":4194304})"));
  auto largest = view(K::browser_snapshot);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ((*largest)["image"].get<std::string>().size(), 4'194'304u);
  fake_options(testing::json(R"({"frame_chars":4194305})"));
  EXPECT_EQ(outcome(view(K::browser_snapshot)), "the browser frame is too large to transfer");

  // A capture the browser never answers is given up at a frame's wait, not
  // a command's, and the next frame comes as usual.
  fake_options(testing::json(R"({"capture":"none"})"));
  const auto asked_at = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(view(K::browser_snapshot)), "Page.captureScreenshot: the browser did not answer");
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, browser::kReplyWait);
  // Writing an empty object takes the "capture" option away again, so that the following snapshot
  // is answered.
  fake_options(Json::object());
  ASSERT_TRUE(view(K::browser_snapshot));

  // Close disposes the owner's context; the next operation makes a new page.
  ASSERT_EQ(outcome(view(K::browser_close)), "ok {}");
  EXPECT_EQ(last_params("Target.disposeBrowserContext"), testing::json(R"({"browserContextId":"C1"})"));
  ASSERT_EQ(outcome(view(K::browser_reload)), "ok {}");
  EXPECT_EQ(sent("Target.createTarget").size(), 2u);
}

TEST_F(BrowserArmsTest, APopupWithoutASessionIsNotAdoptedAndNotTriedAgain) {
  open_with_browser(kTestdata / "fake-devtools.py");
  fake_options(testing::json(R"({"popup":"no-session"})"));
  // Opening the address succeeds although the popup is unusable. The failure comes out in the
  // first snapshot after it, which is where the popup is taken up.
  ASSERT_EQ(outcome(view(K::browser_open, testing::json(R"({"url":"https://shop.example/"})"))), "ok {}");
  EXPECT_EQ(outcome(view(K::browser_snapshot)), "the popup gave no page session");
  // The second snapshot works because the failed popup is not tried again; otherwise one bad popup
  // would block the view for good.
  ASSERT_TRUE(view(K::browser_snapshot).has_value());
  EXPECT_EQ(sent("Target.attachToTarget").size(), 2u);  // the owner's page, and the popup once
  // The old page is closed only in exchange for an adopted popup, so here nothing may be closed,
  // and the capture still goes to the first page's session.
  EXPECT_TRUE(sent("Target.closeTarget").empty());
  EXPECT_EQ(sent("Page.captureScreenshot").back()["sessionId"], "S-T1");
}

TEST_F(BrowserArmsTest, AnAdoptedPopupBecomesTheOwnersPageAndTheOldOneCloses) {
  open_with_browser(kTestdata / "fake-devtools.py");
  fake_options(testing::json(R"({"popup":"session"})"));
  ASSERT_EQ(outcome(view(K::browser_open, testing::json(R"({"url":"https://shop.example/"})"))), "ok {}");
  // This snapshot does the adopting. The checks below follow its steps: attach to the popup P1,
  // enable page events on its session, close the old target T1, and take the picture from the
  // popup.
  ASSERT_TRUE(view(K::browser_snapshot).has_value());
  EXPECT_EQ(last_params("Target.attachToTarget"), testing::json(R"({"targetId":"P1","flatten":true})"));
  EXPECT_EQ(sent("Page.enable").back()["sessionId"], "S-P1");
  EXPECT_EQ(last_params("Target.closeTarget"), testing::json(R"({"targetId":"T1"})"));
  EXPECT_EQ(sent("Page.captureScreenshot").back()["sessionId"], "S-P1");
  // Input has to follow the switch as well as pictures do, so the text must go to the popup's
  // session.
  ASSERT_EQ(outcome(view(K::browser_text, testing::json(R"({"text":"x"})"))), "ok {}");
  EXPECT_EQ(sent("Input.insertText").back()["sessionId"], "S-P1");
}

// The controls have fixed places so that tests can click by coordinates. The first button covers x
// 100 to 300 and y 100 to 160, so (200, 130) is its middle; (200, 320) is the middle of the input
// and (450, 130) that of the window.open button. Button and input report what happened to them in
// the title, because the title is part of every frame a snapshot returns.
constexpr std::string_view kFixture = R"HTML(<!doctype html><html><head><title>Fixture</title></head>
<body style="margin:0">
<button id="b" style="position:absolute;left:100px;top:100px;width:200px;height:60px"
  onclick="fetch('/clicked'); document.title = 'Clicked'">Press</button>
<input id="f" style="position:absolute;left:100px;top:300px;width:200px;height:40px"
  oninput="document.title = 'Typed ' + this.value; fetch('/typed?v=' + encodeURIComponent(this.value))">
<a id="l" href="/second" style="position:absolute;left:100px;top:400px">Second</a>
<a id="n" href="/second" target="_blank" style="position:absolute;left:100px;top:500px">New window</a>
<button id="w" style="position:absolute;left:400px;top:100px;width:100px;height:60px"
  onclick="window.open('/third')">Open</button>
</body></html>)HTML";

TEST_F(BrowserArmsTest, ThePersonOpensSeesClicksTypesAndGoesBackInARealBrowser) {
  REQUIRE_CHROMIUM();
  FakeHttpServer site;
  site.on("GET", "/", [](const auto&) { return Reply::whole(200, std::string(kFixture), {{"Content-Type", "text/html"}}); });
  site.on("GET", "/clicked", [](const auto&) { return Reply::whole(200, "ok"); });
  site.on("GET", "/typed", [](const auto&) { return Reply::whole(200, "ok"); });
  site.on("GET", "/second", [](const auto&) {
    return Reply::whole(200, "<title>Second</title><p>two</p>", {{"Content-Type", "text/html"}});
  });
  open_with_browser(kTestdata / "chromium-test.sh");
  // The full address, with its final slash, is compared with the frame's `url` below.
  const std::string home = site.url("/");

  ASSERT_EQ(outcome(view(K::browser_open, Json::object({{"url", home}}))), "ok {}");
  auto frame = view(K::browser_snapshot);
  ASSERT_TRUE(frame) << frame.error();
  // The names are collected in the order they are stored, so the check pins the order of the
  // frame's members as well as their set.
  std::vector<std::string> keys;
  for (const auto& [key, value] : frame->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"image", "media_type", "url", "title", "loading", "width", "height"}));
  EXPECT_EQ((*frame)["media_type"], "image/jpeg");
  EXPECT_EQ((*frame)["title"], "Fixture");
  EXPECT_EQ((*frame)["url"], home);
  EXPECT_EQ((*frame)["loading"], false);
  const auto picture = base64_decode((*frame)["image"].get<std::string>());
  // The length is checked first because the two bytes read next would otherwise lie outside an
  // empty picture. 0xFF 0xD8 is how a JPEG begins, so the data must match the media type
  // announced.
  ASSERT_TRUE(picture && picture->size() > 3);
  EXPECT_EQ((*picture)[0], 0xFF);
  EXPECT_EQ((*picture)[1], 0xD8);

  // A click is a press and a release at the same point; the page's onclick does not run on the
  // press alone. The lambda returns nothing, which ASSERT_EQ requires of the function it stands
  // in.
  const auto press_at = [&](double x, double y) {
    for (const char* event : {"mousePressed", "mouseReleased"}) {
      ASSERT_EQ(outcome(view(K::browser_pointer, Json::object({{"event", event}, {"x", x}, {"y", y},
                                                               {"button", "left"}, {"clicks", 1}}))),
                "ok {}");
    }
  };
  press_at(200, 130);
  EXPECT_EQ(snapshot_until([](const Json& f) { return f["title"] == "Clicked"; })["title"], "Clicked");
  bool clicked = false;
  for (const auto& r : site.requests()) clicked = clicked || r.target == "/clicked";
  EXPECT_TRUE(clicked);

  // Inserted text goes to the element that has the focus, so the input is clicked before "rye" is
  // sent.
  press_at(200, 320);
  ASSERT_EQ(outcome(view(K::browser_text, Json::object({{"text", "rye"}}))), "ok {}");
  EXPECT_EQ(snapshot_until([](const Json& f) { return f["title"] == "Typed rye"; })["title"], "Typed rye");

  ASSERT_EQ(outcome(view(K::browser_navigate, Json::object({{"url", site.url("/second")}}))), "ok {}");
  ASSERT_EQ(outcome(view(K::browser_back)), "ok {}");
  // Going back is done by a script in the page, which can return before the earlier page is shown,
  // so the address is waited for instead of read once.
  EXPECT_EQ(snapshot_until([&](const Json& f) { return f["url"] == home; })["url"], home);
  EXPECT_EQ(outcome(view(K::browser_stop)), "ok {}");
  // The same out-of-range sizes as in the fake's cases. Here the point is that a real browser
  // accepts the clamped values.
  EXPECT_EQ(outcome(view(K::browser_resize, Json::object({{"width", 100}, {"height", 5000}, {"scale", 3}}))),
            "ok {}");
  // A reload does not wait: the page may be between documents for a moment.
  EXPECT_EQ(outcome(view(K::browser_reload)), "ok {}");
  EXPECT_EQ(snapshot_until([](const Json& f) { return f.is_object() && f["loading"] == false && f["title"] == "Fixture"; })["title"], "Fixture");

  // A port browsers refuse fails at once, with the address as it was sent.
  const auto asked = std::chrono::steady_clock::now();
  // The answer shows the normalised address, hence the slash after the port that the input did not
  // have.
  EXPECT_EQ(outcome(view(K::browser_open, Json::object({{"url", "http://127.0.0.1:1"}}))),
            "could not open http://127.0.0.1:1/: net::ERR_UNSAFE_PORT");
  // Far below any network wait, so the refusal must have been passed on as it came and not found
  // out by a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  ASSERT_EQ(outcome(view(K::browser_close)), "ok {}");
  // After a close the owner starts afresh: the snapshot makes a new page and does not return to
  // the address shown before.
  auto blank = view(K::browser_snapshot);
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ((*blank)["url"], "about:blank");
}

TEST_F(BrowserArmsTest, PopupsOfARealPageAreFollowedAndAnEndedPageAsksToBeOpenedAgain) {
  REQUIRE_CHROMIUM();
  FakeHttpServer site;
  site.on("GET", "/", [](const auto&) { return Reply::whole(200, std::string(kFixture), {{"Content-Type", "text/html"}}); });
  site.on("GET", "/second", [](const auto&) {
    return Reply::whole(200, "<title>Second</title><input autofocus oninput=\"document.title = this.value\">",
                        {{"Content-Type", "text/html"}});
  });
  site.on("GET", "/third", [](const auto&) { return Reply::whole(200, "<title>Third</title>", {{"Content-Type", "text/html"}}); });
  open_with_browser(kTestdata / "chromium-test.sh");
  // Both halves of the click are needed here too, since the link and the button react to a
  // completed click.
  const auto click = [&](double x, double y) {
    for (const char* event : {"mousePressed", "mouseReleased"}) {
      ASSERT_EQ(outcome(view(K::browser_pointer, Json::object({{"event", event}, {"x", x}, {"y", y},
                                                               {"button", "left"}, {"clicks", 1}}))),
                "ok {}");
    }
  };

  ASSERT_EQ(outcome(view(K::browser_open, Json::object({{"url", site.url("/")}}))), "ok {}");
  // The owner is spelled as run_browser_arm spells it, so this is the very page that view() acts
  // on.
  const auto first = sessions->view_page("person:" + session.id, false, {});
  ASSERT_TRUE(first) << first.error();
  click(110, 505);  // the link to a new window
  // No operation asks for the popup by name. The repeated snapshots find it and make it the
  // owner's page.
  EXPECT_EQ(snapshot_until([](const Json& f) { return f["title"] == "Second"; })["title"], "Second");
  const auto popup = sessions->view_page("person:" + session.id, false, {});
  ASSERT_TRUE(popup) << popup.error();
  // A different target shows that the view moved to the new window; had the link loaded in the old
  // page, the title would match but the target would not have changed.
  EXPECT_NE(popup->target_id, first->target_id);
  // No click is needed before this text because the second page's input has autofocus. That input
  // copies its value to the title, so the title proves the text reached the popup.
  ASSERT_EQ(outcome(view(K::browser_text, Json::object({{"text", "in popup"}}))), "ok {}");
  EXPECT_EQ(snapshot_until([](const Json& f) { return f["title"] == "in popup"; })["title"], "in popup");

  // A window opened by script has to be followed just like one opened by a link's target, so the
  // fixture page is loaded once more.
  ASSERT_EQ(outcome(view(K::browser_open, Json::object({{"url", site.url("/")}}))), "ok {}");
  click(450, 130);  // window.open
  EXPECT_EQ(snapshot_until([](const Json& f) { return f["title"] == "Third"; })["title"], "Third");

  // The browser goes and another owner starts a new one: this owner's page
  // is gone until it opens an address again.
  const pid_t old_pid = sessions->fresh_browser()->pid();
  ::kill(old_pid, SIGKILL);
  // The death of the process is noticed only some time after the signal. Without this wait the
  // next owner could still be given the killed browser, and no new one would be started.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sessions->fresh_browser()->is_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(sessions->owner_context_open("agent:other", false, {}).has_value());
  // This differs from the state after a close: a page lost with its browser is refused and not
  // silently replaced by a blank one, so the person learns that it is gone.
  EXPECT_EQ(outcome(view(K::browser_snapshot)), "the browser page ended; open its address again");
  // Opening an address is what ends that refusal; the snapshot after it works on the new browser.
  ASSERT_EQ(outcome(view(K::browser_open, Json::object({{"url", site.url("/")}}))), "ok {}");
  auto again = view(K::browser_snapshot);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["title"], "Fixture");
}

}  // namespace
}  // namespace qiv::ui
