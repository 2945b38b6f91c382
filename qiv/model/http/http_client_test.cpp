/*
 * Drives send, open, StreamedResponse and LineReader against local test servers and checks what
 * both sides saw: the reply or HttpError kind the caller gets, and the requests the server
 * recorded. Streamed tests share a StreamFeed with a server handler, so the test decides when
 * bytes, a clean end or a dropped connection follow the head. Handlers must be registered before
 * the request that needs them, while bytes may be put into a feed before or after the request is
 * made. Checks that nothing was sent rest on the server's recorded requests, not on the returned
 * error alone. Parameterised suites run one body over a table of named cases, and the case name
 * becomes part of the test name.
 */
#include "qiv/model/http/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "qiv/testing/fake_http_server.hpp"
#include "qiv/testing/https_test_server.hpp"

namespace qiv::model::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using qiv::testing::ClosedPort;
using qiv::testing::FakeHttpServer;
using qiv::testing::NonAcceptingListener;
using qiv::testing::RecordedRequest;
using qiv::testing::Reply;
using qiv::testing::StreamFeed;

// Keeps a fault that would make a call wait forever from hanging the run: the
// call then fails with Timeout, which no test expects.
Options guarded(Options o = {}) {
  // Only an unset limit is filled in, so a test that sets its own total time-out keeps it. Each
  // call gets its own 20 seconds, not a share of one budget for the test.
  if (!o.total_timeout) o.total_timeout = 20s;
  return o;
}

std::string describe(const HttpError& e) { return std::string(kind_name(e.kind)) + ": " + e.full_text(); }

// Turns a result into a kind that can be compared, for whatever value type the call returns. An
// unexpected success is recorded as a failed check and mapped to Other, so that error() is not
// read from a result that holds a value; the caller's comparison with the expected kind then fails
// as well.
template <typename T>
HttpErrorKind kind_of(const std::expected<T, HttpError>& r) {
  EXPECT_FALSE(r.has_value()) << "expected a failure";
  return r ? HttpErrorKind::Other : r.error().kind;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Registers a GET route whose body is whatever the test puts into the returned feed. The handler
// holds its own shared_ptr to the feed, so the feed lives as long as the handler does, even if the
// test lets go of it. A second request to the same path would get the same feed, so each test
// streams from a path once.
std::shared_ptr<StreamFeed> serve_stream(FakeHttpServer& server, const std::string& path, unsigned status = 200) {
  auto feed = std::make_shared<StreamFeed>();
  server.on("GET", path, [feed, status](const RecordedRequest&) {
    return Reply::streamed(feed, status, {{"Content-Type", "text/event-stream"}});
  });
  return feed;
}

// ---------------------------------------------------------------------------
// Whole requests

struct WholeCase {
  std::string name;
  std::string method;
  std::string body;
  // With nullopt the request carries no Content-Type, and the server is expected to see none; this
  // is different from an empty value.
  std::optional<std::string> content_type;
  // GoogleTest finds this by argument-dependent lookup and prints the name in place of the
  // object's raw bytes.
  friend void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }
};

class HttpWholeRequest : public ::testing::TestWithParam<WholeCase> {};

TEST_P(HttpWholeRequest, CarriesMethodHeadersAndBodyBothWays) {
  const WholeCase& c = GetParam();
  FakeHttpServer server;
  server.on(c.method, "/v1/things", [](const RecordedRequest& r) {
    // The 201 and the "echo:" prefix make the reply depend on this handler: a client that assumed
    // 200, or a body lost on the way in, would fail the checks below. X-Multi is sent twice to
    // show that repeated fields stay separate and in order.
    return Reply::whole(201, "echo:" + r.body,
                        {{"Content-Type", "text/plain"}, {"X-Multi", "one"}, {"X-Multi", "two"}});
  });

  Request req;
  req.method = c.method;
  req.url = server.url("/v1/things?limit=3");
  req.headers.add("x-api-key", "secret-123");
  // An empty value must arrive as a field that is present and empty. The check below compares with
  // "", which a missing field would not equal.
  req.headers.add("X-Empty", "");
  if (c.content_type) req.headers.add("Content-Type", *c.content_type);
  req.body = c.body;

  auto r = send(req, guarded());
  // The text after << is evaluated only when the check fails, so error() is not touched on a reply
  // that holds a value.
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "echo:" + c.body);
  EXPECT_FALSE(r->body_truncated);
  EXPECT_EQ(r->headers.get("content-type"), "text/plain");
  EXPECT_EQ(r->headers.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(r->headers.get_all("x-multi"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_FALSE(r->headers.contains("X-Absent"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, c.method);
  EXPECT_EQ(seen[0].target, "/v1/things?limit=3");
  EXPECT_EQ(seen[0].header("X-Api-Key"), "secret-123");
  EXPECT_EQ(seen[0].header("x-empty"), "");
  EXPECT_EQ(seen[0].body, c.body);
  // No content type is invented for a body, and a large body is not held
  // back for a "100 Continue".
  EXPECT_EQ(seen[0].header("Content-Type"), c.content_type);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

// The large body is 3 << 20 = 3,145,728 bytes and comes back with the 5-byte prefix. As the case
// sets no max_body_bytes, the default limit must be at least 3,145,733 bytes for it to pass.
INSTANTIATE_TEST_SUITE_P(
    HttpMethods, HttpWholeRequest,
    ::testing::Values(WholeCase{"Get", "GET", "", std::nullopt},
                      WholeCase{"PostJson", "POST", R"({"model":"m","stream":false})", "application/json"},
                      WholeCase{"PostWithoutType", "POST", "raw bytes", std::nullopt},
                      WholeCase{"PostLargeBody", "POST", std::string(3 << 20, 'x'), "application/octet-stream"},
                      WholeCase{"Delete", "DELETE", "", std::nullopt},
                      WholeCase{"PutWithBody", "PUT", "new", "text/plain"}),
    [](const auto& info) { return info.param.name; });

// Runs one server against three trust settings: its own CA, the system's certificates and the CA
// of a second server. Only the first may succeed, which shows that ca_file replaces the system's
// set and that a wrong CA is no better than none.
TEST(HttpTls, ACaFileStandsInForTheSystemCertificates) {
  qiv::testing::HttpsTestServer server;
  server.set_body(R"({"ok":true})");

  Options trusting;
  trusting.ca_file = server.ca_file().string();
  auto ok = send(get(server.url("/keys")), guarded(trusting));
  ASSERT_TRUE(ok) << describe(ok.error());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");

  // The system's certificates do not know the test CA, and a CA file that
  // holds another CA replaces them.
  EXPECT_EQ(kind_of(send(get(server.url("/keys")), guarded({}))), HttpErrorKind::Tls);
  qiv::testing::HttpsTestServer other;
  Options wrong;
  wrong.ca_file = other.ca_file().string();
  EXPECT_EQ(kind_of(send(get(server.url("/keys")), guarded(wrong))), HttpErrorKind::Tls);
  // Three calls were made but one request is recorded: the two that failed verification ended
  // before their request line reached the server.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /keys"});
}

// Fixes the boundary from both sides with a body of 100,000 bytes: a limit of 100,000 returns it
// whole, and a limit of 99,999 fails with BodyTooLarge and gives the limit, not the body's size,
// in its text.
TEST(HttpWholeBody, LimitIsExactAndNamedWhenHit) {
  FakeHttpServer server;
  server.on("GET", "/big", [](const RecordedRequest&) { return Reply::whole(200, std::string(100'000, 'b')); });

  Options at_limit;
  at_limit.max_body_bytes = 100'000;
  auto ok = send(get(server.url("/big")), guarded(at_limit));
  ASSERT_TRUE(ok) << describe(ok.error());
  EXPECT_EQ(ok->body.size(), 100'000u);

  Options below;
  below.max_body_bytes = 99'999;
  auto r = send(get(server.url("/big")), guarded(below));
  ASSERT_EQ(kind_of(r), HttpErrorKind::BodyTooLarge);
  EXPECT_THAT(r.error().full_text(), HasSubstr("99999 bytes"));
}

TEST(HttpWholeBody, ErrorBodyIsCutAtItsLimitAndStatusKept) {
  FakeHttpServer server;
  // 6 + 5000 + 7 = 5013 bytes, well past the 100 that are kept, so the cut must be reported
  // through body_truncated.
  std::string page = "<html>" + std::string(5000, 'e') + "</html>";
  server.on("GET", "/down", [&](const RecordedRequest&) { return Reply::whole(503, page); });
  server.on("GET", "/bad", [](const RecordedRequest&) {
    return Reply::whole(400, R"({"error":{"message":"nope"}})");
  });

  Options o;
  o.max_error_body_bytes = 100;
  o.max_body_bytes = 10;  // applies to 2xx bodies only
  auto cut = send(get(server.url("/down")), guarded(o));
  ASSERT_TRUE(cut) << describe(cut.error());
  EXPECT_EQ(cut->status, 503);
  EXPECT_EQ(cut->body, page.substr(0, 100));
  EXPECT_TRUE(cut->body_truncated);

  // This body has 28 bytes: over the max_body_bytes of 10 but under the error limit of 100. It
  // comes back whole because the status, 400, selects which limit counts.
  auto whole = send(get(server.url("/bad")), guarded(o));
  ASSERT_TRUE(whole) << describe(whole.error());
  EXPECT_EQ(whole->status, 400);
  EXPECT_EQ(whole->body, R"({"error":{"message":"nope"}})");
  EXPECT_FALSE(whole->body_truncated);
}

TEST(HttpWholeBody, ConnectionDroppedMidBodyIsAReceiveFailure) {
  FakeHttpServer server;
  auto feed = serve_stream(server, "/cut");
  // Both steps are queued before the request is made, so the handler finds data followed by a
  // drop. The bytes that did arrive are not returned as a short body: send gives either a complete
  // reply or an error.
  feed->send("partial");
  feed->cut();
  auto r = send(get(server.url("/cut")), guarded());
  ASSERT_EQ(kind_of(r), HttpErrorKind::Receive);
  EXPECT_FALSE(is_timeout(r.error()));
  EXPECT_FALSE(is_connect_failure(r.error()));
}

// ---------------------------------------------------------------------------
// Streamed requests

TEST(HttpStream, HeadArrivesBeforeAnyBodyAndBodyFollowsAsSent) {
  FakeHttpServer server;
  auto feed = serve_stream(server, "/events", 202);

  // Nothing of the body has been sent yet: open must not wait for it.
  auto s = open(get(server.url("/events")), guarded());
  ASSERT_TRUE(s) << describe(s.error());
  EXPECT_EQ(s->status(), 202);
  EXPECT_EQ(s->headers().get("content-type"), "text/event-stream");

  feed->send("first");
  // The feed has been given only "first" so far, which is why a single chunk can be compared here.
  // The later bytes are joined in a loop instead, since the split into chunks is not fixed.
  auto c1 = s->next_chunk();
  ASSERT_TRUE(c1) << describe(c1.error());
  EXPECT_EQ(*c1, "first");

  feed->send("second");
  feed->finish();
  std::string rest;
  for (;;) {
    auto c = s->next_chunk();
    ASSERT_TRUE(c) << describe(c.error());
    if (!*c) break;
    rest += **c;
  }
  EXPECT_EQ(rest, "second");
  // Reading past the end is allowed and gives nullopt again, not an error, so a caller need not
  // remember that the body has ended.
  auto after = s->next_chunk();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}

// Collects lines until the body ends. A failed read is recorded as a failed check and the lines so
// far are returned, so the caller's comparison still runs and shows how far the reader came.
std::vector<std::string> read_lines(StreamedResponse& s, std::size_t max_line) {
  LineReader lines(s, max_line);
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.next_line();
    EXPECT_TRUE(line) << describe(line.error());
    if (!line || !*line) return out;
    out.push_back(**line);
  }
}

TEST(HttpStream, LinesAreCutAcrossChunksWithTerminatorsKept) {
  FakeHttpServer server;
  auto feed = serve_stream(server, "/sse");
  auto s = open(get(server.url("/sse")), guarded());
  ASSERT_TRUE(s) << describe(s.error());

  // The pieces are cut in awkward places: "da" + "ta: two\\r" + "\\r\\n" must come out as the one
  // line "data: two\\r\\r\\n". Only the line feed ends a line, so both carriage returns stay in
  // it, and the blank lines between events come out as lines of their own.
  feed->send(qiv::testing::sse_data("one") + "da");
  feed->send("ta: two\r");
  feed->send("\r\n");
  feed->send(qiv::testing::sse_event("ping", "a\nb"));
  feed->send("tail without line feed");
  feed->finish();

  EXPECT_EQ(read_lines(*s, 64), (std::vector<std::string>{"data: one\n", "\n", "data: two\r\r\n", "event: ping\n",
                                                          "data: a\n", "data: b\n", "\n",
                                                          "tail without line feed"}));
}

struct LineLimitCase {
  std::string name;
  std::vector<std::string> chunks;
  // False leaves the stream open after the last chunk, so the reader sees neither more bytes nor
  // an end.
  bool finish;
  std::optional<std::vector<std::string>> lines;  // nullopt: LineTooLong
  friend void PrintTo(const LineLimitCase& c, std::ostream* os) { *os << c.name; }
};

class HttpLineLimit : public ::testing::TestWithParam<LineLimitCase> {};

TEST_P(HttpLineLimit, LinesUpToTheLimitPassLongerOnesFail) {
  const LineLimitCase& c = GetParam();
  FakeHttpServer server;
  auto feed = serve_stream(server, "/lines");
  // All chunks are queued before the request, so the network may join or split them. The expected
  // lines hold for either arrangement.
  for (const auto& chunk : c.chunks) feed->send(chunk);
  if (c.finish) feed->finish();

  auto s = open(get(server.url("/lines")), guarded());
  ASSERT_TRUE(s) << describe(s.error());
  LineReader lines(*s, 8);
  std::vector<std::string> got;
  for (;;) {
    auto line = lines.next_line();
    if (!line) {
      // An error is accepted only in a case that lists no lines; for the others the test stops
      // here and prints it.
      ASSERT_FALSE(c.lines) << describe(line.error());
      EXPECT_EQ(line.error().kind, HttpErrorKind::LineTooLong) << describe(line.error());
      EXPECT_THAT(line.error().full_text(), HasSubstr("8 bytes"));
      return;
    }
    if (!*line) break;
    got.push_back(**line);
  }
  // The body ended without an error, so a case that expected LineTooLong has failed.
  ASSERT_TRUE(c.lines) << "no line was refused";
  EXPECT_EQ(got, *c.lines);
}

// The reader's limit is 8 bytes without the line feed. "12345678\\n" passes with 8 + 1 bytes and
// "123456789" fails with 9, whether it comes in one chunk, as 5 + 4 bytes, or as a last line with
// no line feed. In OverLimitInOneChunk the short line "ok" is handed out first and the next call
// fails; lines collected before a failure are not compared.
INSTANTIATE_TEST_SUITE_P(
    HttpLineCases, HttpLineLimit,
    ::testing::Values(
        LineLimitCase{"ExactlyAtLimit", {"12345678\n", "1234\n5678"}, true,
                      std::vector<std::string>{"12345678\n", "1234\n", "5678"}},
        LineLimitCase{"OverLimitInOneChunk", {"ok\n123456789\n"}, true, std::nullopt},
        LineLimitCase{"OverLimitAcrossChunks", {"12345", "6789\n"}, true, std::nullopt},
        LineLimitCase{"UnterminatedLastLineOverLimit", {"123456789"}, true, std::nullopt},
        // The stream stays open: the reader must refuse without waiting for
        // a line feed that never comes.
        LineLimitCase{"OverLimitWhileStalled", {"123456789"}, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(HttpStream, ErrorBodyReadStopsAtItsLimitWithoutWaitingForTheRest) {
  FakeHttpServer server;
  auto feed = serve_stream(server, "/fail", 500);
  // 40 bytes against a limit of 16: more than the limit has arrived, so truncation can be reported
  // without an end of the body. A read that waited for the end would run into the 20-second guard
  // and fail with Timeout.
  feed->send(std::string(40, 'x'));  // and then the stream stalls

  Options o;
  o.max_error_body_bytes = 16;
  auto s = open(get(server.url("/fail")), guarded(o));
  ASSERT_TRUE(s) << describe(s.error());
  ASSERT_EQ(s->status(), 500);
  auto body = s->read_error_body();
  ASSERT_TRUE(body) << describe(body.error());
  EXPECT_EQ(body->bytes, std::string(16, 'x'));
  EXPECT_TRUE(body->truncated);
}

TEST(HttpStream, DroppedConnectionAfterDataIsAReceiveFailure) {
  FakeHttpServer server;
  auto feed = serve_stream(server, "/drop");
  auto s = open(get(server.url("/drop")), guarded());
  ASSERT_TRUE(s) << describe(s.error());
  feed->send("data: 1\n");
  feed->cut();
  LineReader lines(*s, 64);
  // The complete line must be handed out although the connection drops right behind it. The
  // failure belongs to the next call, so data received before a drop is not lost.
  auto first = lines.next_line();
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(*first, "data: 1\n");
  auto next = lines.next_line();
  EXPECT_EQ(kind_of(next), HttpErrorKind::Receive);
}

// ---------------------------------------------------------------------------
// Time limits

struct StallCase {
  std::string name;
  bool streamed;  // open and read lines, or send
  // Passed to the client as it stands, with no guard added in the test body, so each case must
  // carry a limit that ends the stall.
  Options options;
  HttpErrorKind expected;
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class HttpStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(HttpStall, StalledReplyEndsWithTheLimitThatPassed) {
  const StallCase& c = GetParam();
  FakeHttpServer server;
  auto feed = serve_stream(server, "/stall");
  // One line arrives first, so the limit passes in the middle of the body. The streamed cases can
  // then show that the line is delivered and that only the wait after it fails.
  feed->send("data: 1\n");  // then nothing more

  if (!c.streamed) {
    auto r = send(get(server.url("/stall")), c.options);
    ASSERT_EQ(kind_of(r), c.expected) << describe(r.error());
    EXPECT_TRUE(is_timeout(r.error()));
    return;
  }
  auto s = open(get(server.url("/stall")), c.options);
  ASSERT_TRUE(s) << describe(s.error());
  LineReader lines(*s, 64);
  auto first = lines.next_line();
  ASSERT_TRUE(first) << describe(first.error());
  EXPECT_EQ(*first, "data: 1\n");
  auto next = lines.next_line();
  ASSERT_EQ(kind_of(next), c.expected) << describe(next.error());
  EXPECT_TRUE(is_timeout(next.error()));
  // A failed stream stays failed.
  EXPECT_EQ(kind_of(s->next_chunk()), c.expected);
}

// The guard adds a total time-out of 20 s. If the idle limit did not work, the case would end with
// Timeout instead of IdleTimeout and fail rather than hang.
Options idle_200ms() {
  Options o;
  o.idle_timeout = 200ms;
  return guarded(o);
}
// Leaves the idle limit unset, so the total time-out is the only limit set here that can end the
// stall.
Options total_200ms() {
  Options o;
  o.total_timeout = 200ms;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    HttpStallCases, HttpStall,
    ::testing::Values(StallCase{"IdleStream", true, idle_200ms(), HttpErrorKind::IdleTimeout},
                      StallCase{"IdleWhole", false, idle_200ms(), HttpErrorKind::IdleTimeout},
                      StallCase{"TotalStream", true, total_200ms(), HttpErrorKind::Timeout},
                      StallCase{"TotalWhole", false, total_200ms(), HttpErrorKind::Timeout}),
    [](const auto& info) { return info.param.name; });

TEST(HttpTimeLimit, ZeroTimeOutAllowsNothingAndSendsNothing) {
  struct Case {
    Options options;
    HttpErrorKind expected;
  };
  Options connect0, total0, idle0;
  connect0.connect_timeout = 0ms;
  total0.total_timeout = 0ms;
  idle0.idle_timeout = 0ms;
  FakeHttpServer server;
  // The route would answer 200, so a client that took zero to mean "no limit" would succeed and be
  // caught by kind_of.
  server.on("GET", "/", [](const RecordedRequest&) { return Reply::whole(200, "ok"); });
  for (const auto& c : {Case{connect0, HttpErrorKind::ConnectTimeout}, Case{total0, HttpErrorKind::Timeout},
                        Case{idle0, HttpErrorKind::IdleTimeout}}) {
    EXPECT_EQ(kind_of(send(get(server.url()), c.options)), c.expected);
    EXPECT_EQ(kind_of(open(get(server.url()), c.options)), c.expected);
  }
  // Six calls were made, send and open for each of the three limits, and none may leave a recorded
  // request.
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// Connection failures

// A redirect is the reply, never followed: a 307 would send the same body
// (a pairing code, a credential) on to wherever it points.
TEST(HttpRedirect, IsTheReplyAndTheBodyGoesNowhereElse) {
  FakeHttpServer elsewhere;
  elsewhere.on("POST", "/session", [](const RecordedRequest&) { return Reply::whole(200, "taken"); });
  FakeHttpServer asked;
  for (const unsigned status : {301u, 302u, 307u, 308u}) {
    // Each round registers the same route again with the next status, and the status check below
    // needs the new handler to take the place of the old one. The handler refers to the loop's own
    // status variable, so its request must be made within the same round.
    asked.on("POST", "/session", [&](const RecordedRequest&) {
      return Reply::whole(status, "", {{"Location", elsewhere.url("/session")}});
    });
    Request request{.method = "POST", .url = asked.url("/session"), .headers = {}, .body = R"({"code":"123456"})"};
    Options options;
    options.total_timeout = 15s;
    auto reply = send(request, options);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->headers.get("Location"), elsewhere.url("/session"));
  }
  // Checked once after all four rounds: a single followed redirect would leave a request here. The
  // route on this server answers 200, so following would otherwise look like success.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(HttpConnect, RefusedConnectionIsRecognisable) {
  ClosedPort closed;
  auto r = send(get(closed.url("/v1/models")), guarded());
  ASSERT_EQ(kind_of(r), HttpErrorKind::ConnectRefused) << describe(r.error());
  EXPECT_TRUE(is_connect_failure(r.error()));
  EXPECT_FALSE(is_timeout(r.error()));
  EXPECT_FALSE(r.error().causes.empty()) << "the transport's own text is kept";
  EXPECT_EQ(kind_of(open(get(closed.url("/")), guarded())), HttpErrorKind::ConnectRefused);
}

// A name that does not resolve is said once, with the name.
TEST(HttpConnect, AnUnresolvedNameIsSaidOnce) {
  // The top-level domain "invalid" is reserved and never registered, so the lookup has no real
  // host to find.
  auto r = send(get("http://nowhere.invalid/v1/models"), guarded());
  ASSERT_EQ(kind_of(r), HttpErrorKind::Resolve) << describe(r.error());
  // Compares the full text for equality, not for a part of it, so a cause that repeated the
  // failure behind the sentence would break the test.
  EXPECT_EQ(r.error().full_text(), "could not resolve the host nowhere.invalid");
  EXPECT_TRUE(is_connect_failure(r.error()));
}

TEST(HttpConnect, ListenerThatNeverAcceptsRunsIntoTheConnectTimeOut) {
  NonAcceptingListener listener;
  Options o;
  o.connect_timeout = 200ms;
  auto r = send(get(listener.url("/")), guarded(o));
  ASSERT_EQ(kind_of(r), HttpErrorKind::ConnectTimeout) << describe(r.error());
  // ConnectTimeout is the one kind for which both predicates are true: is_connect_failure also
  // covers Resolve, ConnectRefused and Connect, and is_timeout also covers Timeout and
  // IdleTimeout.
  EXPECT_TRUE(is_connect_failure(r.error()));
  EXPECT_TRUE(is_timeout(r.error()));
  EXPECT_THAT(r.error().message, HasSubstr("200 ms"));
}

// ---------------------------------------------------------------------------
// Cancellation

TEST(HttpCancel, StopDuringStalledStreamReturnsCancelled) {
  FakeHttpServer server;
  auto feed = serve_stream(server, "/slow");
  feed->send("data: first\n");

  std::stop_source stop;
  Options o;
  o.idle_timeout = 20s;  // a stop that failed to wake the read would end here, as IdleTimeout
  auto s = open(get(server.url("/slow")), guarded(o), stop.get_token());
  ASSERT_TRUE(s) << describe(s.error());

  // Holds back the stop until the first line has been read. Without it the stop could win the
  // race, and the first read would return Cancelled instead of the line.
  std::latch first_line_read(1);
  auto reader = std::async(std::launch::async, [&] {
    // From here on only this thread reads the stream, as StreamedResponse requires; the main
    // thread touches only the latch, the stop source and the future. The lambda borrows locals of
    // the test, which stay alive because reader.get() waits for it.
    LineReader lines(*s, 64);
    auto first = lines.next_line();
    // Counted down before the line is checked and whatever the read returned, so a failed first
    // read cannot leave the main thread waiting on the latch.
    first_line_read.count_down();
    EXPECT_TRUE(first && *first == std::optional<std::string>("data: first\n"));
    return lines.next_line();
  });
  first_line_read.wait();
  stop.request_stop();
  auto result = reader.get();
  ASSERT_EQ(kind_of(result), HttpErrorKind::Cancelled) << describe(result.error());
}

TEST(HttpCancel, StopRequestedBeforehandSendsNothing) {
  FakeHttpServer server;
  std::stop_source stop;
  stop.request_stop();
  // The token is already stopped when send is called, so Cancelled must come back before a
  // connection is used; the empty request list confirms it.
  EXPECT_EQ(kind_of(send(get(server.url("/")), guarded(), stop.get_token())), HttpErrorKind::Cancelled);
  EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------------------
// Requests refused before any connection

struct RefusedCase {
  std::string name;
  std::string method;
  std::string url_path;  // appended to the server's address; or a whole URL when it has no leading '/'
  Header header;
  HttpErrorKind expected;
  // Expected as part of the error's full text. For headers it includes the quotes, so the quoted
  // name must end exactly there.
  std::string named;  // what the message must name
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class HttpRefusedRequest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(HttpRefusedRequest, IsRefusedWithoutReachingTheServer) {
  const RefusedCase& c = GetParam();
  FakeHttpServer server;
  server.on("GET", "/ok", [](const RecordedRequest&) { return Reply::whole(200, "ok"); });
  std::string port = std::to_string(server.port());

  Request bad;
  bad.method = c.method;
  bad.url = c.url_path.starts_with("/") ? server.url(c.url_path) : c.url_path;
  if (bad.url.find("PORT") != std::string::npos) bad.url.replace(bad.url.find("PORT"), 4, port);
  // A header is added in every case. Those that test the URL or the method use the valid "X-Note:
  // v", so the header cannot be the reason for the refusal.
  bad.headers.add(c.header.name, c.header.value);

  // The same bad request goes through both entry points, which must refuse it alike.
  auto whole = send(bad, guarded());
  auto streamed = open(bad, guarded());
  ASSERT_FALSE(whole);
  ASSERT_FALSE(streamed);
  for (const HttpError& e : {whole.error(), streamed.error()}) {
    EXPECT_EQ(e.kind, c.expected) << describe(e);
    EXPECT_THAT(e.full_text(), HasSubstr(c.named));
    // Header values may be credentials: none reaches the error text.
    EXPECT_THAT(e.full_text(), Not(HasSubstr("sk-secret")));
  }

  // The server is reached by the next, valid request only: the refused ones
  // sent nothing before it.
  ASSERT_TRUE(send(get(server.url("/ok")), guarded()));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/ok");
  EXPECT_EQ(seen[0].header("X-Injected"), std::nullopt);
}

// When the name itself is bad, the error may quote it only up to the colon: "Authorization: Bearer
// sk-secret" given as a name must be reported as "Authorization". Quoting it whole would put the
// credential into the text, which the check for "sk-secret" refuses.
INSTANTIATE_TEST_SUITE_P(
    HttpRefusedCases, HttpRefusedRequest,
    ::testing::Values(
        RefusedCase{"ValueWithCrLf", "GET", "/ok", {"Authorization", "Bearer sk-secret\r\nX-Injected: 1"},
                    HttpErrorKind::InvalidHeader, "\"Authorization\""},
        RefusedCase{"ValueWithLf", "GET", "/ok", {"x-api-key", "sk-secret\nX-Injected: 1"},
                    HttpErrorKind::InvalidHeader, "\"x-api-key\""},
        RefusedCase{"ValueWithCr", "GET", "/ok", {"X-Note", "a\rb"}, HttpErrorKind::InvalidHeader, "\"X-Note\""},
        RefusedCase{"NameWithLineBreak", "GET", "/ok", {"X-Injected: 1\r\nX-Other", "v"},
                    HttpErrorKind::InvalidHeader, "\"X-Injected\""},
        RefusedCase{"WholeLineAsName", "GET", "/ok", {"Authorization: Bearer sk-secret", "v"},
                    HttpErrorKind::InvalidHeader, "\"Authorization\""},
        RefusedCase{"EmptyName", "GET", "/ok", {"", "v"}, HttpErrorKind::InvalidHeader, "empty"},
        RefusedCase{"FtpUrl", "GET", "ftp://127.0.0.1:PORT/ok", {"X-Note", "v"}, HttpErrorKind::InvalidUrl,
                    "\"ftp\""},
        RefusedCase{"FileUrl", "GET", "file:///etc/hostname", {"X-Note", "v"}, HttpErrorKind::InvalidUrl,
                    "\"file\""},
        RefusedCase{"NoScheme", "GET", "127.0.0.1:PORT/ok", {"X-Note", "v"}, HttpErrorKind::InvalidUrl,
                    "invalid URL"},
        RefusedCase{"UrlWithLineBreak", "GET", "/ok\r\nX-Injected: 1", {"X-Note", "v"}, HttpErrorKind::InvalidUrl,
                    "invalid URL"},
        RefusedCase{"EmptyUrl", "GET", "", {"X-Note", "v"}, HttpErrorKind::InvalidUrl, "invalid URL"},
        RefusedCase{"MethodWithSpace", "GET /ok HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "/ok", {"X-Note", "v"},
                    HttpErrorKind::InvalidMethod, "method"}),
    [](const auto& info) { return info.param.name; });

// The counterpart to the refused schemes: "HTTP" must be accepted like "http", so the check on the
// scheme cannot be a plain byte comparison.
TEST(HttpRequestUrl, SchemeIsMatchedWithoutRegardToCase) {
  FakeHttpServer server;
  server.on("GET", "/ok", [](const RecordedRequest&) { return Reply::whole(200, "ok"); });
  auto r = send(get("HTTP://127.0.0.1:" + std::to_string(server.port()) + "/ok"), guarded());
  ASSERT_TRUE(r) << describe(r.error());
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace qiv::model::http
