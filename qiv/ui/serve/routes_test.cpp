#include "qiv/ui/dispatch/dispatcher.hpp"
#include "qiv/ui/serve/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "qiv/core/digest.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/ui/serve/page_assets.hpp"
#include "qiv/ui/serve/serve_test_support.hpp"

namespace qiv::ui {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::RawClient;
using testing::status_of;

ServeTimings keepalive(std::chrono::milliseconds every) {
  ServeTimings t;
  t.keepalive = every;
  return t;
}

struct Seen {
  std::string method;
  Json params;
};

class BrowserRoutesTest : public ::testing::Test, protected testing::ServedHost {
 protected:
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::shared_ptr<AccessFile> store;

  void start(bool saved, ServeTimings timings = {}) {
    HostOptions options;
    options.dispatcher = method_dispatcher();
    options.page_config.accent = "#123456";
    options.routes.held_chat = [mutex = mutex, seen = seen](Host&, std::string_view method, const Json& params,
                                                            std::stop_token) -> std::optional<CallResult> {
      if (!method.starts_with("push_") && !method.starts_with("dictation_") && method != "echo" && method != "ext" &&
          method != "resource" && method != "approve") {
        return std::nullopt;
      }
      std::lock_guard lock(*mutex);
      seen->push_back({std::string(method), params});
      return CallResult(Json{{"echo", params}});
    };
    open(std::move(options));
    store = serve_access(saved, timings);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port()) + std::string(path); }
  std::string origin() const { return "Origin: http://127.0.0.1:" + std::to_string(port()); }

  // curl with a cookie jar; gives the status code line and the body.
  std::string curl(std::vector<std::string> args) {
    const std::string jar = (dir / "jar").string();
    std::vector<std::string> all = {"-s", "-i", "-c", jar, "-b", jar};
    all.insert(all.end(), args.begin(), args.end());
    qiv::testing::RunOptions options;
    options.timeout = 20s;
    auto r = qiv::testing::run_program("/usr/bin/curl", all, options);
    return r.out;
  }
  std::vector<Seen> calls() {
    std::lock_guard lock(*mutex);
    return *seen;
  }
};

TEST_F(BrowserRoutesTest, SignInByCodeThenRpcByCookiePairAndSignOut) {
  start(true);
  const std::string code =
      store->create_pairing_code("laptop", 600s, 3600s, std::nullopt, CredentialScope::owner).value();

  // Another origin is refused before the code is looked at.
  const std::string foreign = curl({"-X", "POST", "-H", "Origin: http://evil.example", "--data",
                                    "{\"code\":\"" + code + "\",\"name\":\"Phone\"}", url("/session")});
  EXPECT_EQ(status_of(foreign), "403 Forbidden");
  EXPECT_EQ(body_of(foreign), "origin");

  const std::string signed_in = curl({"-X", "POST", "-H", origin(), "--data",
                                      "{\"code\":\"" + code + "\",\"name\":\"Phone\"}", url("/session")});
  ASSERT_EQ(status_of(signed_in), "200 OK") << signed_in;
  EXPECT_NE(signed_in.find("Set-Cookie: qiv-session-" + std::to_string(port()) + "=qivs_"), std::string::npos);
  // The cookie lasts what is left of the token's hour when it is sent: a
  // whole hour only when both are read within one millisecond.
  const bool hour_left = signed_in.find("; Path=/; Max-Age=3599; HttpOnly; SameSite=Strict\r\n") != std::string::npos ||
                         signed_in.find("; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict\r\n") != std::string::npos;
  EXPECT_TRUE(hour_left) << signed_in;
  EXPECT_TRUE(body_of(signed_in).starts_with("{\"ok\":true,\"expires_ms\":"));
  const auto again = curl({"-X", "POST", "-H", origin(), "--data", "{\"code\":\"" + code + "\"}", url("/session")});
  EXPECT_EQ(status_of(again), "401 Unauthorized");
  EXPECT_EQ(body_of(again), "{\"ok\":false,\"error\":\"link\",\"entry\":null}");

  const auto state = curl({url("/session")});
  EXPECT_EQ(body_of(state), "{\"signed_in\":true,\"entry\":null,\"pairing\":true,\"accent\":\"#123456\"}");

  // A cookie call from another origin is refused; from the page it passes.
  EXPECT_EQ(status_of(curl({"-H", "Origin: http://127.0.0.1:1", "--data", "{\"method\":\"echo\"}", url("/rpc")})),
            "403 Forbidden");
  const auto rpc = curl({"-H", origin(), "--data",
                         "{\"method\":\"push_add\",\"params\":{\"_by\":\"someone\",\"x\":1}}", url("/rpc")});
  EXPECT_EQ(status_of(rpc), "200 OK");
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(print_json(calls()[0].params),
            "{\"x\":1,\"_by\":\"laptop \u203a Phone\",\"_origin\":\"http://127.0.0.1:" + std::to_string(port()) + "\"}");

  const auto pairing = curl({"-H", origin(), "--data", "{\"scope\":\"external_client\"}", url("/pair")});
  ASSERT_EQ(status_of(pairing), "200 OK") << pairing;
  auto answer = parse_json(body_of(pairing)).value();
  EXPECT_EQ(answer["code"].get<std::string>().size(), 9u);
  EXPECT_EQ(access_file_read(store->path())->client_links.size(), 1u);
  EXPECT_EQ(status_of(curl({"-H", origin(), "--data", "{\"scope\":\"admin\"}", url("/pair")})), "400 Bad Request");
  EXPECT_EQ(body_of(curl({"-H", origin(), "--data", "not json", url("/pair")})), "{\"error\":\"request\"}");

  const auto out = curl({"-X", "DELETE", "-H", origin(), url("/session")});
  EXPECT_EQ(body_of(out), "{\"ok\":true,\"entry\":null}");
  EXPECT_NE(out.find("Set-Cookie: qiv-session-" + std::to_string(port()) + "=; Path=/; Max-Age=0;"), std::string::npos);
  EXPECT_EQ(access_file_read(store->path())->tokens.size(), 0u);
  const auto after = curl({"-H", origin(), "--data", "{\"method\":\"echo\"}", url("/rpc")});
  EXPECT_EQ(status_of(after), "401 Unauthorized");
  EXPECT_EQ(body_of(after), "token");
}

// A code taken to the wrong kind of device says where it belongs and still
// pairs that device; a spent code is only refused.
TEST_F(BrowserRoutesTest, ACodeOfTheOtherKindIsToldWhereItBelongsAndStaysUsable) {
  start(true);
  const std::string phone =
      store->create_pairing_code("desk", 600s, 3600s, std::nullopt, CredentialScope::external_client).value();
  const std::string browser = store->create_pairing_code("desk", 600s, 3600s, std::nullopt, CredentialScope::owner).value();
  auto sign_in = [&](const std::string& code) {
    return curl({"-X", "POST", "-H", origin(), "--data", "{\"code\":\"" + code + "\",\"name\":\"Tab\"}", url("/session")});
  };
  auto pair_phone = [&](const std::string& code) {
    return curl({"-X", "POST", "-H", origin(), "--data",
                 "{\"code\":\"" + code + "\",\"deviceName\":\"Pixel\",\"installationNonce\":\"n\"}",
                 url("/client/v1/pair")});
  };
  constexpr std::string_view kForBrowser =
      "{\"code\":\"pairing_code\",\"display\":\"That code is for a browser or another computer. Make one for a phone "
      "in QIV: Settings \u203a Devices \u203a Add a device.\"}";
  constexpr std::string_view kGone =
      "{\"code\":\"pairing_code\",\"display\":\"That pairing code is no longer valid. Make a new one in QIV.\"}";
  struct Case {
    std::string name;
    std::function<std::string()> send;
    std::string status;
    std::string body;  // "*": the answer's body is the issued session's
  };
  const std::vector<Case> cases = {
      {"a phone's code in a browser", [&] { return sign_in(phone); }, "401 Unauthorized",
       "{\"ok\":false,\"error\":\"link\",\"entry\":null,\"for_phone\":true}"},
      {"a browser's code on a phone", [&] { return pair_phone(browser); }, "401 Unauthorized", std::string(kForBrowser)},
      {"the phone's code on the phone", [&] { return pair_phone(phone); }, "200 OK", "*"},
      {"the browser's code in the browser", [&] { return sign_in(browser); }, "200 OK", "*"},
      {"the spent phone code in a browser", [&] { return sign_in(phone); }, "401 Unauthorized",
       "{\"ok\":false,\"error\":\"link\",\"entry\":null}"},
      {"the spent browser code on a phone", [&] { return pair_phone(browser); }, "401 Unauthorized", std::string(kGone)},
  };
  for (const auto& c : cases) {
    const std::string answer = c.send();
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
    if (c.body != "*") {
      EXPECT_EQ(body_of(answer), c.body) << c.name;
    }
  }
}

// Wrong codes count whoever sends them: five, from one address or several,
// void every code, those that others hold as well.
TEST_F(BrowserRoutesTest, FiveMissesFromAnyPeersVoidEveryCode) {
  start(true);
  const std::string mine = store->create_pairing_code("laptop", 600s, 3600s, std::nullopt, CredentialScope::owner).value();
  const std::string theirs = store->create_pairing_code("desk", 600s, 3600s, std::nullopt, CredentialScope::owner).value();
  auto sign_in = [&](const char* from, const std::string& code) {
    RawClient client(port(), from);
    EXPECT_TRUE(client.connected()) << from;
    const std::string body = "{\"code\":\"" + code + "\",\"name\":\"Phone\"}";
    client.send("POST /session HTTP/1.1\r\n" + host_line() + origin() + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    return status_of(client.read_answer());
  };
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.5"}) {
    EXPECT_EQ(sign_in(from, "ZZZZ-ZZZZ"), "401 Unauthorized") << from;
  }
  EXPECT_EQ(sign_in("127.0.0.1", theirs), "401 Unauthorized");
  EXPECT_EQ(sign_in("127.0.0.3", mine), "401 Unauthorized");
}

// The app's set-up jobs run programs here, and a chat turn speaks as the
// person: both are the person's own page's alone, by what its credential
// is. A saved token, which a script holds, and a device's or a linked
// computer's credential (redeemed at the same sign-in route) do neither, as
// a header or forged into the session cookie; the browser's sign-in does,
// and so does a browser's code that the page made, but not one that a saved
// token asked for. Only a computer's code that the page made signs in a
// link whose `approve` carries its person's answer.
TEST_F(BrowserRoutesTest, SetUpJobsRunOnlyForTheSignedInPage) {
  start(true);
  const std::string token = store->create_token("linked runtime").value();
  const std::string cookie = "Cookie: qiv-session-" + std::to_string(port()) + "=";
  // The session a code signs in, as its Set-Cookie gives it; the jar is
  // emptied, so that each case carries only what it names.
  auto signed_in = [&](const std::string& code) {
    const std::string answer = curl({"-X", "POST", "-H", origin(), "--data",
                                     "{\"code\":\"" + code + "\",\"name\":\"Tab\"}", url("/session")});
    std::filesystem::remove(dir / "jar");
    const std::string set = "Set-Cookie: qiv-session-" + std::to_string(port()) + "=";
    const auto at = answer.find(set);
    if (at == std::string::npos) return std::string();
    const auto from = at + set.size();
    return answer.substr(from, answer.find(';', from) - from);
  };
  auto made_for = [&](bool browser) {
    return store->create_pairing_code("laptop", 600s, 3600s, std::nullopt, CredentialScope::owner, browser).value();
  };
  auto code_of = [&](std::string_view holder, const std::vector<std::string>& carrier) {
    std::vector<std::string> args = {"-H", origin(), "--data", "{\"" + std::string(holder) + "\":true}", url("/pair")};
    for (const auto& h : carrier) args.insert(args.begin(), {"-H", h});
    return parse_json(body_of(curl(args))).value_or(Json::object()).value("code", "");
  };
  const std::string browser = signed_in(made_for(true));
  const std::string computer = signed_in(made_for(false));
  const std::string by_page = signed_in(code_of("browser", {cookie + browser}));
  const std::string by_token = signed_in(code_of("browser", {"x-qiv-token: " + token}));
  const std::string linked = signed_in(code_of("computer", {cookie + browser}));
  const std::string linked_by_token = signed_in(code_of("computer", {"x-qiv-token: " + token}));
  for (const auto* session : {&browser, &computer, &by_page, &by_token, &linked, &linked_by_token}) {
    ASSERT_TRUE(session->starts_with("qivs_"));
  }

  const std::string same_origin = "Sec-Fetch-Site: same-origin";
  struct Case {
    std::string name;
    std::vector<std::string> carrier;  // headers
    bool page;
    bool computer;  // a computer's link, which carries its person's answers
  };
  const std::vector<Case> cases = {
      {"a saved token", {"x-qiv-token: " + token}, false, false},
      {"a saved token as a bearer", {"Authorization: Bearer " + token}, false, false},
      {"a saved token forged into the cookie", {cookie + token, same_origin}, false, false},
      {"a script's device credential", {"x-qiv-token: " + computer}, false, false},
      {"a script's device credential forged into the cookie", {cookie + computer, same_origin}, false, false},
      {"a browser's code that a saved token asked for", {cookie + by_token, origin()}, false, false},
      {"a computer's code that a saved token asked for", {"Authorization: Bearer " + linked_by_token}, false, false},
      {"a computer's code that the page made", {"Authorization: Bearer " + linked}, false, true},
      {"the browser's sign-in", {cookie + browser, origin()}, true, false},
      {"the browser's sign-in told same-origin by its fetch", {cookie + browser, same_origin}, true, false},
      {"a browser's code that the page made", {cookie + by_page, origin()}, true, false},
  };
  auto rpc = [&](const Case& c, const std::string& body) {
    std::vector<std::string> args = {"--data", body, url("/rpc")};
    for (const auto& h : c.carrier) args.insert(args.begin(), {"-H", h});
    return body_of(curl(args));
  };
  for (const auto& c : cases) {
    for (const std::string name : {"devirir.run", "devirir.cancel_job", "devirir.open", "devirir.cloud_open",
                                    "devirir.manage_account", "devirir.account_sign_in", "devirir.add_credit",
                                    "devirir.plugins_connect", "devirir.state"}) {
      const bool runs = c.page || name == "devirir.state";
      EXPECT_EQ(rpc(c, "{\"method\":\"ext\",\"params\":{\"name\":\"" + name + "\",\"params\":{}}}"),
                runs ? "{\"ok\":true,\"result\":{\"echo\":{\"name\":\"" + name + "\",\"params\":{}}}}"
                     : "{\"ok\":false,\"error\":\"set-up jobs run only from this computer's window or a "
                       "signed-in page\"}")
          << c.name << " " << name;
    }
    EXPECT_EQ(rpc(c, "{\"method\":\"resource\",\"params\":{\"_person\":true}}"),
              c.page ? "{\"ok\":true,\"result\":{\"echo\":{\"_person\":true}}}"
                     : "{\"ok\":true,\"result\":{\"echo\":{}}}")
        << c.name;
    Json stamped = Json::object();
    if (c.page) stamped["_person"] = true;
    if (c.computer) stamped["_computer"] = true;
    EXPECT_EQ(rpc(c, "{\"method\":\"approve\",\"params\":{\"_computer\":true}}"),
              print_json(Json{{"ok", true}, {"result", Json{{"echo", stamped}}}}))
        << c.name;
  }
}

TEST_F(BrowserRoutesTest, RpcEnvelopesAndStampsUnderTheOneTimeToken) {
  start(false);
  const std::string token = server->access_mode().one_time_token;
  auto rpc = [&](std::string body, std::vector<std::string> headers = {}) {
    std::string head = "POST /rpc HTTP/1.1\r\n" + host_line() + "x-qiv-token: " + token + "\r\n";
    for (const auto& h : headers) head += h + "\r\n";
    return exchange(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(body_of(rpc("not json")), "{\"ok\":false,\"error\":\"unknown method ``\"}");
  EXPECT_EQ(body_of(rpc("{\"method\":\"attention_go\"}")),
            "{\"ok\":false,\"error\":\"only this computer's window opens another runtime's page\"}");
  EXPECT_EQ(body_of(rpc("{\"method\":\"echo\",\"params\":[1]}")), "{\"ok\":true,\"result\":{\"echo\":[1]}}");
  EXPECT_EQ(body_of(rpc("{\"method\":\"echo\"}")), "{\"ok\":true,\"result\":{\"echo\":{}}}");
  rpc("{\"method\":\"push_add\",\"params\":{}}");
  rpc("{\"method\":\"dictation_start\",\"params\":{\"_dictation_owner\":\"me\"}}", {"Origin: http://x"});
  const auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(print_json(c[2].params), "{\"_by\":\"local\",\"_origin\":\"\"}");
  EXPECT_EQ(print_json(c[3].params), "{\"_dictation_owner\":\"web:" + sha256_hex(token) + "\"}");
  // The page opened with the one-time token is the person's own.
  EXPECT_EQ(body_of(rpc("{\"method\":\"ext\",\"params\":{\"name\":\"devirir.run\"}}")),
            "{\"ok\":true,\"result\":{\"echo\":{\"name\":\"devirir.run\"}}}");
  EXPECT_EQ(body_of(rpc("{\"method\":\"resource\",\"params\":{}}")),
            "{\"ok\":true,\"result\":{\"echo\":{\"_person\":true}}}");
}

TEST_F(BrowserRoutesTest, PageFilesManifestAndTheStrictSet) {
  start(false);
  page->second_names.insert("js/app.js");
  page->title = "My <Desk>";
  const std::string index = exchange("GET / HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_EQ(status_of(index), "200 OK");
  EXPECT_NE(index.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(body_of(index).find("<title>My &lt;Desk&gt;</title>"), std::string::npos);
  const std::string script = exchange("GET /js/app.js HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_NE(script.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(script.find(std::string(strict_security_headers())), std::string::npos);
  const std::string css = exchange("GET /css/workspace.css HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_NE(css.find(page_security_headers()), std::string::npos);
  for (auto bad : {"/js/../index.html", "/js//app.js", "/js\\app.js", "/./index.html", "/missing.js"}) {
    EXPECT_EQ(status_of(exchange(std::string("GET ") + bad + " HTTP/1.1\r\n" + host_line() + "\r\n")), "404 Not Found")
        << bad;
  }
  const std::string manifest = exchange("GET /manifest.webmanifest HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_NE(manifest.find("Content-Type: application/manifest+json\r\n"), std::string::npos);
  EXPECT_EQ(body_of(manifest),
            "{\"name\":\"My <Desk>\",\"short_name\":\"My <Desk>\",\"start_url\":\"/\",\"scope\":\"/\","
            "\"display\":\"standalone\",\"theme_color\":\"#123456\",\"background_color\":\"#ffffff\",\"icons\":[]}");
}

// The file viewers' frame is served as its own page, framed by the page
// alone and under its own policy; every other page file keeps refusing
// every framer.
TEST_F(BrowserRoutesTest, TheFileViewersFrameIsFramedByThePageAlone) {
  start(false);
  const auto frame = embedded_page_file("file_frame.html");
  ASSERT_TRUE(frame.has_value());
  page->extension_files.insert_or_assign("file-frame.html", std::string(*frame));
  page->extension_files.insert_or_assign("file-frame.js", "export {};");
  page->frame_names.insert("ext/file-frame.html");
  const std::string served = exchange("GET /ext/file-frame.html HTTP/1.1\r\n" + host_line() + "\r\n");
  EXPECT_EQ(status_of(served), "200 OK");
  EXPECT_NE(served.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(body_of(served),
            R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; worker-src 'self'; connect-src 'none'; img-src data: blob:; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'">
<meta name="viewport" content="width=device-width,initial-scale=1">
<link rel="stylesheet" href="./file-frame.css">
<link rel="stylesheet" href="./vendor/maplibre/maplibre-gl.css">
<script type="module" src="./file-frame.js"></script>
</head><body><div id="tools" role="toolbar" aria-label="File controls"></div><main id="canvas"></main><output id="selection" aria-live="polite"></output></body></html>
)");
  // The header repeats the page's own policy and lets only this origin frame it.
  EXPECT_NE(served.find("Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self' "
                        "'unsafe-inline'; worker-src 'self'; connect-src 'none'; img-src data: blob:; font-src "
                        "'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'\r\n"),
            std::string::npos);
  EXPECT_EQ(served.find("Content-Security-Policy:"), served.rfind("Content-Security-Policy:"));
  EXPECT_EQ(served.find("frame-ancestors 'none'"), std::string::npos);
  for (const char* other : {"/", "/ext/file-frame.js", "/file_frame.html", "/js/app.js"}) {
    const std::string answer = exchange(std::string("GET ") + other + " HTTP/1.1\r\n" + host_line() + "\r\n");
    EXPECT_EQ(status_of(answer), "200 OK") << other;
    EXPECT_NE(answer.find("frame-ancestors 'none'\r\n"), std::string::npos) << other;
    EXPECT_EQ(answer.find("frame-ancestors 'self'"), std::string::npos) << other;
  }
}

// ---- the event stream ----

class EventStreamTest : public BrowserRoutesTest {
 protected:
  std::string events_request(const std::string& credential_header) {
    return "GET /events HTTP/1.1\r\n" + host_line() + credential_header + "\r\n";
  }
};

TEST_F(EventStreamTest, ReadyFramesAndPings) {
  start(false, keepalive(50ms));
  EXPECT_EQ(exchange(events_request("")).substr(0, 25), "HTTP/1.1 401 Unauthorized");
  RawClient client(port());
  client.send(events_request("x-qiv-token: " + server->access_mode().one_time_token + "\r\n"));
  const std::string head = client.read_until(": ready\n\n");
  // The first keep-alive goes out at once, so it may come in the same read.
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n" +
                               page_security_headers() + "Connection: keep-alive\r\n\r\n: ready\n\n"))
      << head;
  host->publish_event(Json{{"kind", "attention"}, {"n", 1}});
  host->publish_event(Json{{"kind", "sessions"}, {"session", "s"}});
  const std::string frames = client.read_until("\"session\":\"s\"");
  EXPECT_NE(frames.find("data: {\"kind\":\"attention\",\"n\":1,\"seq\":"), std::string::npos) << frames;
  EXPECT_NE(client.read_until(": ping\n\n").find(": ping\n\n"), std::string::npos);
  // Any byte from the browser ends the stream.
  client.send("x");
  client.read_until_close();
  SUCCEED();
}

TEST_F(EventStreamTest, AStreamThatFallsBehindIsToldToResync) {
  start(false);
  RawClient client(port());
  client.send(events_request("x-qiv-token: " + server->access_mode().one_time_token + "\r\n"));
  client.read_until(": ready\n\n");
  // The client reads nothing meanwhile: the socket fills, the stream waits
  // on its write and the hub runs past what it keeps.
  const std::string pad(2048, 'p');
  for (int i = 0; i < 8'192 + 6'000; ++i) host->publish_event(Json{{"kind", "x"}, {"pad", pad}});
  const std::string all = client.read_until("data: {\"kind\":\"resync\"}\n\n", 20s);
  EXPECT_NE(all.find("data: {\"kind\":\"resync\"}\n\n"), std::string::npos);
}

// A burst the hub holds at once (here well over 64 KiB of frames) reaches
// the stream whole, each frame once and in the order it was published.
TEST_F(EventStreamTest, ABurstOfEventsArrivesWholeAndInOrder) {
  start(false);
  RawClient client(port());
  client.send(events_request("x-qiv-token: " + server->access_mode().one_time_token + "\r\n"));
  client.read_until(": ready\n\n");
  constexpr int kBurst = 1'000;
  const std::string pad(200, 'p');
  for (int i = 0; i < kBurst; ++i) host->publish_event(Json{{"kind", "burst"}, {"n", i}, {"pad", pad}});
  const std::string all = client.read_until("\"n\":" + std::to_string(kBurst - 1) + ",", 20s);
  std::size_t at = 0;
  for (int i = 0; i < kBurst; ++i) {
    const std::string frame = "data: {\"kind\":\"burst\",\"n\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\",";
    const auto found = all.find(frame, at);
    ASSERT_NE(found, std::string::npos) << "event " << i << " missing or out of order";
    EXPECT_EQ(all.find(frame, found + frame.size()), std::string::npos) << "event " << i << " twice";
    at = found + frame.size();
  }
}

// The stream is woken once for events that come while a wake is on its
// way: an event published at any moment of a stream's wake, drain or write
// still reaches it at once, not at the next keep-alive, here an hour away.
TEST_F(EventStreamTest, EveryEventReachesTheStreamAtOnceWhenWakesComeTogether) {
  start(false, keepalive(3600s));
  RawClient client(port());
  client.send(events_request("x-qiv-token: " + server->access_mode().one_time_token + "\r\n"));
  client.read_until(": ready\n\n");
  for (int round = 0; round < 300; ++round) {
    // One event alone, two at once from two threads, or a short burst.
    const int kind = round % 3;
    std::vector<std::jthread> publishers;
    for (int t = 0; t < (kind == 1 ? 2 : 1); ++t) {
      publishers.emplace_back([&, t] {
        for (int i = 0; i < (kind == 2 ? 5 : 1); ++i) host->publish_event(Json{{"kind", "w"}, {"r", round}, {"t", t}, {"i", i}});
      });
    }
    publishers.clear();
    const std::string last = kind == 2 ? ",\"i\":4," : ",\"i\":0,";
    const std::string mark = "\"kind\":\"w\",\"r\":" + std::to_string(round) + ",\"t\":" + (kind == 1 ? "1" : "0") + last;
    const std::string got = client.read_until(mark, 5s);
    ASSERT_NE(got.find(mark), std::string::npos) << "round " << round << " did not arrive: " << got;
    if (kind == 1) {
      const std::string other = "\"r\":" + std::to_string(round) + ",\"t\":0,";
      ASSERT_NE(client.read_until(other, 5s).find(other), std::string::npos) << "round " << round;
    }
  }
}

// The thread that publishes wakes the streams: an event published just as
// a stream, done with all it had, goes to sleep reaches it at once, not at
// the next keep-alive, here an hour away.
TEST_F(EventStreamTest, AnEventPublishedAsTheStreamGoesToSleepWakesIt) {
  std::atomic<bool> published{false};
  stream_sleeping = [&] {
    if (!published.exchange(true)) host->publish_event(Json{{"kind", "early"}});
  };
  start(false, keepalive(3600s));
  RawClient client(port());
  client.send(events_request("x-qiv-token: " + server->access_mode().one_time_token + "\r\n"));
  const std::string got = client.read_until("\"kind\":\"early\"", 5s);
  EXPECT_NE(got.find("\"kind\":\"early\""), std::string::npos) << got;
  EXPECT_TRUE(published.load());
}

// A wake leaves the keep-alive's deadline as it was: after each event the
// next keep-alive still comes once the stream has been quiet for it.
TEST_F(EventStreamTest, TheKeepAliveStillComesAfterEachWake) {
  start(false, keepalive(100ms));
  RawClient client(port());
  client.send(events_request("x-qiv-token: " + server->access_mode().one_time_token + "\r\n"));
  client.read_until(": ping\n\n");
  for (int round = 0; round < 5; ++round) {
    host->publish_event(Json{{"kind", "w"}, {"r", round}});
    const std::string mark = "\"r\":" + std::to_string(round) + ",";
    const std::size_t event = client.read_until(mark, 5s).find(mark);
    ASSERT_NE(event, std::string::npos) << "round " << round;
    // What arrives until 50 ms pass without a byte, until a ping follows the event.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (client.received().find(": ping\n\n", event) == std::string::npos && std::chrono::steady_clock::now() < limit) {
      client.read_until("never sent", 50ms);
    }
    ASSERT_NE(client.received().find(": ping\n\n", event), std::string::npos) << "round " << round;
  }
}

TEST_F(EventStreamTest, ARevokedTokenEndsTheStreamAtItsNextPing) {
  start(true, keepalive(50ms));
  const std::string token = store->create_token("desk").value();
  RawClient client(port());
  client.send(events_request("x-qiv-token: " + token + "\r\n"));
  client.read_until(": ping\n\n");
  ASSERT_TRUE(store->revoke_name("desk").value());
  // The stream ends: the read reaches the peer's close well before the wait.
  const auto started = std::chrono::steady_clock::now();
  client.read_until_close(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
}

}  // namespace
}  // namespace qiv::ui
